// The fields of every record between root and the person's process (the services' requests and
// answers, and the frame's own numbers): numbers little-endian, a flag one byte of 0 or 1, a
// text (or any bytes) its 32-bit length and then its bytes.
//
// The reader is for the person's data: every field checks what is left before it takes
// anything, a text's length is checked against the caller's bound first, and a field that fails
// fails the reader and every later field. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform::person {

class FieldWriter {
 public:
  FieldWriter& U8(uint8_t value);
  FieldWriter& Flag(bool value) { return U8(value ? 1 : 0); }
  FieldWriter& U32(uint32_t value);
  FieldWriter& U64(uint64_t value);
  FieldWriter& I64(int64_t value) { return U64(static_cast<uint64_t>(value)); }
  FieldWriter& Text(std::string_view text);
  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class FieldReader {
 public:
  static constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}
  std::optional<uint8_t> U8();
  // Anything but 0 or 1 fails the reader.
  std::optional<bool> Flag();
  std::optional<uint32_t> U32();
  std::optional<uint64_t> U64();
  std::optional<int64_t> I64();
  // A text longer than `max` fails the reader before anything is taken.
  std::optional<std::string_view> Text(std::size_t max = kAnySize);
  void Fail() { ok_ = false; }
  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }
  // Every field read whole, and nothing left.
  bool Done() const { return ok_ && rest_.empty(); }

 private:
  std::optional<std::string_view> Take(std::size_t size);

  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace platform::person
