#include "platform/registry/hive_request.h"

#include <cstring>

#include "platform/person/person.h"

namespace platform::registry::wire {
namespace {

// Little-endian fields; texts and data as a 32-bit length and their bytes.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void I64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  void Bytes(const void* data, std::size_t size) {
    U32(static_cast<uint32_t>(size));
    out_.append(static_cast<const char*>(data), size);
  }
  void Text(std::string_view text) { Bytes(text.data(), text.size()); }
  void Data(const std::vector<uint8_t>& data) { Bytes(data.data(), data.size()); }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Every read checks the bytes left first; a failed read fails every later one.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && in_.empty(); }

  uint8_t U8() {
    if (!Take(1)) return 0;
    return static_cast<uint8_t>(taken_[0]);
  }
  uint32_t U32() {
    if (!Take(4)) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(taken_[static_cast<std::size_t>(i)]);
    return v;
  }
  int64_t I64() {
    if (!Take(8)) return 0;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(taken_[static_cast<std::size_t>(i)]);
    return static_cast<int64_t>(v);
  }
  bool Flag() {
    const uint8_t v = U8();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  // The size is checked against `max` before anything is taken.
  std::string Text(std::size_t max) {
    const uint32_t size = U32();
    if (!ok_ || size > max || !Take(size)) {
      ok_ = false;
      return {};
    }
    return std::string(taken_);
  }
  std::vector<uint8_t> Data() {
    const uint32_t size = U32();
    if (!ok_ || size > kMaxValueBytes || !Take(size)) {
      ok_ = false;
      return {};
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(taken_.data());
    return std::vector<uint8_t>(bytes, bytes + size);
  }
  void Fail() { ok_ = false; }

 private:
  bool Take(std::size_t size) {
    if (!ok_ || in_.size() < size) {
      ok_ = false;
      return false;
    }
    taken_ = in_.substr(0, size);
    in_.remove_prefix(size);
    return true;
  }

  std::string_view in_;
  std::string_view taken_;
  bool ok_ = true;
};

bool KnownOp(uint8_t op) { return op >= static_cast<uint8_t>(Op::kOpen) && op <= static_cast<uint8_t>(Op::kDeleteKey); }

// The numbers the store answers; kMoreData is the sized query's own, made on root's side.
bool KnownStatus(long status) {
  switch (status) {
    case kSuccess:
    case kFileNotFound:
    case kAccessDenied:
    case kNotEnoughMemory:
    case kInvalidParameter:
    case kDiskFull:
    case kBadPathname:
    case kBusy:
    case kNoMoreItems:
    case kBadDb:
    case kCantOpen:
    case kRegistryCorrupt:
    case kRegistryIoFailed:
    case kKeyDeleted:
    case kValueTooLarge: return true;
    default: return false;
  }
}

// One key's name as the store keeps it: a path's step never holds a separator or a NUL.
bool OneKeyName(std::string_view name) {
  return !name.empty() && name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool Fits(std::string_view text, std::size_t max) { return text.size() <= max; }

}  // namespace

std::optional<std::string> EncodeRequest(const Request& r) {
  if (!Fits(r.path, kMaxPathBytes) || !Fits(r.name, kMaxNameBytes) || r.data.size() > kMaxValueBytes ||
      r.writes.size() > kMaxBatchWrites) {
    return std::nullopt;
  }
  Writer w;
  w.U8(kVersion);
  w.U8(static_cast<uint8_t>(r.op));
  w.U8(static_cast<uint8_t>(r.hive));
  switch (r.op) {
    case Op::kOpen:
      w.Text(r.path);
      w.U8(r.write ? 1 : 0);
      break;
    case Op::kCreate:
    case Op::kDeleteKey: w.Text(r.path); break;
    case Op::kReadValue:
      w.Text(r.path);
      w.Text(r.name);
      break;
    case Op::kGetValue:
      w.I64(r.key);
      w.U8(r.write ? 1 : 0);
      w.Text(r.name);
      break;
    case Op::kSetValue:
      w.I64(r.key);
      w.Text(r.name);
      w.U32(r.type);
      w.Data(r.data);
      break;
    case Op::kDeleteValue:
      w.I64(r.key);
      w.Text(r.name);
      break;
    case Op::kEnumKey:
    case Op::kEnumValue:
      w.I64(r.key);
      w.U8(r.write ? 1 : 0);
      w.U32(r.index);
      if (r.op == Op::kEnumValue) w.U8(r.want_value ? 1 : 0);
      break;
    case Op::kCommit:
      w.U32(static_cast<uint32_t>(r.writes.size()));
      for (const BatchWrite& write : r.writes) {
        if (!Fits(write.path, kMaxPathBytes) || !Fits(write.name, kMaxNameBytes) ||
            write.data.size() > kMaxValueBytes) {
          return std::nullopt;
        }
        w.U8(static_cast<uint8_t>(write.op));
        w.Text(write.path);
        w.Text(write.name);
        w.U32(write.type);
        w.Data(write.data);
        if (w.out().size() > person::kMaxRecordBytes) return std::nullopt;
      }
      break;
  }
  if (w.out().size() > person::kMaxRecordBytes) return std::nullopt;
  return std::move(w.out());
}

std::optional<Request> DecodeRequest(std::string_view bytes) {
  if (bytes.size() > person::kMaxRecordBytes) return std::nullopt;
  Reader in(bytes);
  Request r;
  if (in.U8() != kVersion) return std::nullopt;
  const uint8_t op = in.U8();
  if (!KnownOp(op)) return std::nullopt;
  r.op = static_cast<Op>(op);
  if (in.U8() != static_cast<uint8_t>(Hive::kCurrentUser)) return std::nullopt;
  r.hive = Hive::kCurrentUser;
  switch (r.op) {
    case Op::kOpen:
      r.path = in.Text(kMaxPathBytes);
      r.write = in.Flag();
      break;
    case Op::kCreate:
    case Op::kDeleteKey: r.path = in.Text(kMaxPathBytes); break;
    case Op::kReadValue:
      r.path = in.Text(kMaxPathBytes);
      r.name = in.Text(kMaxNameBytes);
      break;
    case Op::kGetValue:
      r.key = in.I64();
      r.write = in.Flag();
      r.name = in.Text(kMaxNameBytes);
      break;
    case Op::kSetValue:
      r.key = in.I64();
      r.name = in.Text(kMaxNameBytes);
      r.type = in.U32();
      r.data = in.Data();
      break;
    case Op::kDeleteValue:
      r.key = in.I64();
      r.name = in.Text(kMaxNameBytes);
      break;
    case Op::kEnumKey:
    case Op::kEnumValue:
      r.key = in.I64();
      r.write = in.Flag();
      r.index = in.U32();
      if (r.op == Op::kEnumValue) r.want_value = in.Flag();
      if (r.index >= kMaxEnumItems) in.Fail();
      break;
    case Op::kCommit: {
      const uint32_t count = in.U32();
      if (count > kMaxBatchWrites) return std::nullopt;
      for (uint32_t i = 0; i < count && in.ok(); ++i) {
        BatchWrite write;
        const uint8_t write_op = in.U8();
        if (write_op > static_cast<uint8_t>(BatchWrite::Op::kDeleteValue)) in.Fail();
        write.op = static_cast<BatchWrite::Op>(write_op);
        write.path = in.Text(kMaxPathBytes);
        write.name = in.Text(kMaxNameBytes);
        write.type = in.U32();
        write.data = in.Data();
        r.writes.push_back(std::move(write));
      }
      break;
    }
  }
  const bool handle_call = r.op == Op::kGetValue || r.op == Op::kSetValue || r.op == Op::kDeleteValue ||
                           r.op == Op::kEnumKey || r.op == Op::kEnumValue;
  if (handle_call && r.key <= 0) return std::nullopt;
  if (!in.AtEnd()) return std::nullopt;
  return r;
}

std::string EncodeAnswer(Op op, const Answer& a) {
  Writer w;
  w.U8(kVersion);
  if (a.status != kSuccess) return std::move(w.out());
  switch (op) {
    case Op::kOpen:
    case Op::kCreate: w.I64(a.key); break;
    case Op::kEnumKey: w.Text(a.name); break;
    case Op::kEnumValue:
      w.Text(a.name);
      w.U8(a.has_value ? 1 : 0);
      if (!a.has_value) break;
      [[fallthrough]];
    case Op::kGetValue:
    case Op::kReadValue:
      w.U32(a.value.type);
      w.Data(a.value.data);
      break;
    case Op::kSetValue:
    case Op::kDeleteValue:
    case Op::kCommit:
    case Op::kDeleteKey: break;
  }
  return std::move(w.out());
}

std::optional<Answer> DecodeAnswer(Op op, long status, std::string_view bytes) {
  if (!KnownStatus(status) || bytes.size() > person::kMaxRecordBytes) return std::nullopt;
  Reader in(bytes);
  Answer a;
  a.status = status;
  if (in.U8() != kVersion) return std::nullopt;
  if (status == kSuccess) {
    switch (op) {
      case Op::kOpen:
      case Op::kCreate:
        a.key = in.I64();
        if (a.key <= 0) return std::nullopt;
        break;
      case Op::kEnumKey:
        a.name = in.Text(kMaxNameBytes);
        if (in.ok() && !OneKeyName(a.name)) return std::nullopt;
        break;
      case Op::kEnumValue:
        a.name = in.Text(kMaxNameBytes);
        if (in.ok() && a.name.find('\0') != std::string::npos) return std::nullopt;
        a.has_value = in.Flag();
        if (!a.has_value) break;
        [[fallthrough]];
      case Op::kGetValue:
      case Op::kReadValue:
        a.has_value = true;
        a.value.type = in.U32();
        a.value.data = in.Data();
        break;
      case Op::kSetValue:
      case Op::kDeleteValue:
      case Op::kCommit:
      case Op::kDeleteKey: break;
    }
  }
  if (!in.AtEnd()) return std::nullopt;
  return a;
}

}  // namespace platform::registry::wire
