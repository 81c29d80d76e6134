/*
 * Encodes and decodes record fields. FieldWriter appends to one string, and FieldReader consumes a
 * view from the front; once a field fails, every later field fails too, so callers can read
 * several fields and check ok() or Done() once.
 */
#include "platform/person/fields.h"

namespace platform::person {
namespace {

// Byte i fills bits 8i to 8i+7: bytes 01 02 give 0x0201, which is 513.
uint64_t Little(std::string_view bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

void PutLittle(std::string& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

FieldWriter& FieldWriter::U8(uint8_t value) {
  out_.push_back(static_cast<char>(value));
  return *this;
}

FieldWriter& FieldWriter::U32(uint32_t value) {
  PutLittle(out_, value, 4);
  return *this;
}

FieldWriter& FieldWriter::U64(uint64_t value) {
  PutLittle(out_, value, 8);
  return *this;
}

// Length first, then the raw bytes: "ab" becomes 02 00 00 00 61 62.
FieldWriter& FieldWriter::Text(std::string_view text) {
  U32(static_cast<uint32_t>(text.size()));
  out_.append(text);
  return *this;
}

std::optional<std::string_view> FieldReader::Take(std::size_t size) {
  // Refusing even fields that would fit once the reader has failed keeps later fields from parsing
  // at the wrong offset.
  if (!ok_ || rest_.size() < size) {
    ok_ = false;
    return std::nullopt;
  }
  const std::string_view taken = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return taken;
}

std::optional<uint8_t> FieldReader::U8() {
  const auto taken = Take(1);
  if (!taken) return std::nullopt;
  return static_cast<uint8_t>((*taken)[0]);
}

std::optional<bool> FieldReader::Flag() {
  const std::optional<uint8_t> value = U8();
  if (!value) return std::nullopt;
  if (*value > 1) {
    ok_ = false;
    return std::nullopt;
  }
  return *value == 1;
}

std::optional<uint32_t> FieldReader::U32() {
  const auto taken = Take(4);
  if (!taken) return std::nullopt;
  return static_cast<uint32_t>(Little(*taken));
}

std::optional<uint64_t> FieldReader::U64() {
  const auto taken = Take(8);
  if (!taken) return std::nullopt;
  return Little(*taken);
}

std::optional<int64_t> FieldReader::I64() {
  const std::optional<uint64_t> value = U64();
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

std::optional<std::string_view> FieldReader::Text(std::size_t max) {
  const std::optional<uint32_t> size = U32();
  if (!size) return std::nullopt;
  // The bound is checked before Take, so a huge claimed length consumes nothing; the result is a
  // view into the reader's input.
  if (*size > max) {
    ok_ = false;
    return std::nullopt;
  }
  return Take(*size);
}

}  // namespace platform::person
