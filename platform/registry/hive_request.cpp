/*
 * Turns a user-hive Request into a field record and back, and an Answer's data into a record and
 * back, using the person's FieldWriter and FieldReader. Each operation writes its fields in a
 * fixed order after the op and hive bytes, and the decoder reads them in that same order, so each
 * encoder and its decoder must change together. Bounds are checked on both sides: a record over a
 * bound is neither sent nor taken. A decoder lets a failed read stand as zero and refuses the
 * whole record at its final in.Done() check.
 */
#include "platform/registry/hive_request.h"

#include <cstring>

#include "platform/person/fields.h"
#include "platform/person/person.h"

namespace platform::registry::wire {
namespace {

using person::FieldReader;
using person::FieldWriter;

// The reads below take a missing field as zero: the reader has failed then, and the record is
// refused at its end.
uint8_t U8(FieldReader& in) { return in.U8().value_or(0); }
uint32_t U32(FieldReader& in) { return in.U32().value_or(0); }
int64_t I64(FieldReader& in) { return in.I64().value_or(0); }
bool Flag(FieldReader& in) { return in.Flag().value_or(false); }
std::string Text(FieldReader& in, std::size_t max) { return std::string(in.Text(max).value_or(std::string_view())); }
// Value bytes travel as a text field bounded by kMaxValueBytes and are copied out as raw bytes; a
// failed read gives an empty vector, and the record is then refused at its end.
std::vector<uint8_t> Data(FieldReader& in) {
  const std::string_view bytes = in.Text(kMaxValueBytes).value_or(std::string_view());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return std::vector<uint8_t>(data, data + bytes.size());
}
void PutData(FieldWriter& w, const std::vector<uint8_t>& data) {
  w.Text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// This range check relies on the Op values from kOpen to kDeleteKey being contiguous; an op
// numbered outside that span decodes to nothing.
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
  // An empty name, or one holding a backslash or a NUL, would name no single sub-key, or several
  // levels at once, if root joined it to a path.
  return !name.empty() && name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool Fits(std::string_view text, std::size_t max) { return text.size() <= max; }

}  // namespace

std::optional<std::string> EncodeRequest(const Request& r) {
  // These are the top-level arguments; a kCommit batch's own writes are checked one by one in the
  // loop below.
  if (!Fits(r.path, kMaxPathBytes) || !Fits(r.name, kMaxNameBytes) || r.data.size() > kMaxValueBytes ||
      r.writes.size() > kMaxBatchWrites) {
    return std::nullopt;
  }
  FieldWriter w;
  w.U8(static_cast<uint8_t>(r.op));
  w.U8(static_cast<uint8_t>(r.hive));
  // Each case's field order must match DecodeRequest's case for the same op.
  switch (r.op) {
    case Op::kOpen:
      w.Text(r.path);
      w.Flag(r.write);
      break;
    case Op::kCreate:
    case Op::kDeleteKey: w.Text(r.path); break;
    case Op::kReadValue:
      w.Text(r.path);
      w.Text(r.name);
      break;
    case Op::kGetValue:
      w.I64(r.key);
      w.Flag(r.write);
      w.Text(r.name);
      break;
    case Op::kSetValue:
      w.I64(r.key);
      w.Text(r.name);
      w.U32(r.type);
      PutData(w, r.data);
      break;
    case Op::kDeleteValue:
      w.I64(r.key);
      w.Text(r.name);
      break;
    case Op::kEnumKey:
    case Op::kEnumValue:
      w.I64(r.key);
      w.Flag(r.write);
      w.U32(r.index);
      if (r.op == Op::kEnumValue) w.Flag(r.want_value);
      break;
    case Op::kCommit:
      // The count goes first so the decoder can check it against kMaxBatchWrites before it reads
      // any write.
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
        PutData(w, write.data);
        // Checked after each write, so an oversized batch stops as soon as the record passes the
        // bound instead of after encoding every write.
        if (w.bytes().size() > person::kMaxRecordBytes) return std::nullopt;
      }
      break;
  }
  if (w.bytes().size() > person::kMaxRecordBytes) return std::nullopt;
  return w.Take();
}

std::optional<Request> DecodeRequest(std::string_view bytes) {
  // The whole record is bounded before any field is read.
  if (bytes.size() > person::kMaxRecordBytes) return std::nullopt;
  FieldReader in(bytes);
  Request r;
  const uint8_t op = U8(in);
  if (!KnownOp(op)) return std::nullopt;
  r.op = static_cast<Op>(op);
  // Only the user hive is served; any other hive byte refuses the record.
  if (U8(in) != static_cast<uint8_t>(Hive::kCurrentUser)) return std::nullopt;
  r.hive = Hive::kCurrentUser;
  switch (r.op) {
    case Op::kOpen:
      r.path = Text(in, kMaxPathBytes);
      r.write = Flag(in);
      break;
    case Op::kCreate:
    case Op::kDeleteKey: r.path = Text(in, kMaxPathBytes); break;
    case Op::kReadValue:
      r.path = Text(in, kMaxPathBytes);
      r.name = Text(in, kMaxNameBytes);
      break;
    case Op::kGetValue:
      r.key = I64(in);
      r.write = Flag(in);
      r.name = Text(in, kMaxNameBytes);
      break;
    case Op::kSetValue:
      r.key = I64(in);
      r.name = Text(in, kMaxNameBytes);
      r.type = U32(in);
      r.data = Data(in);
      break;
    case Op::kDeleteValue:
      r.key = I64(in);
      r.name = Text(in, kMaxNameBytes);
      break;
    case Op::kEnumKey:
    case Op::kEnumValue:
      r.key = I64(in);
      r.write = Flag(in);
      r.index = U32(in);
      if (r.op == Op::kEnumValue) r.want_value = Flag(in);
      // This matches persons_hive, which answers kNoMoreItems itself for such an index and never
      // sends it.
      if (r.index >= kMaxEnumItems) in.Fail();
      break;
    case Op::kCommit: {
      const uint32_t count = U32(in);
      // The count is refused before the loop, so the writes vector never grows past
      // kMaxBatchWrites; the loop also stops at the first failed read.
      if (count > kMaxBatchWrites) return std::nullopt;
      for (uint32_t i = 0; i < count && in.ok(); ++i) {
        BatchWrite write;
        const uint8_t write_op = U8(in);
        // An unknown write op fails the reader; the cast below still runs, but the record is
        // refused at Done.
        if (write_op > static_cast<uint8_t>(BatchWrite::Op::kDeleteValue)) in.Fail();
        write.op = static_cast<BatchWrite::Op>(write_op);
        write.path = Text(in, kMaxPathBytes);
        write.name = Text(in, kMaxNameBytes);
        write.type = U32(in);
        write.data = Data(in);
        r.writes.push_back(std::move(write));
      }
      break;
    }
  }
  // These calls name a handle by its key id; ids are positive, because DecodeAnswer refuses an id
  // of zero or less from kOpen or kCreate.
  const bool handle_call = r.op == Op::kGetValue || r.op == Op::kSetValue || r.op == Op::kDeleteValue ||
                           r.op == Op::kEnumKey || r.op == Op::kEnumValue;
  if (handle_call && r.key <= 0) return std::nullopt;
  // This refuses the record if any read above failed, including each bound passed to Text.
  if (!in.Done()) return std::nullopt;
  return r;
}

std::string EncodeAnswer(Op op, const Answer& a) {
  FieldWriter w;
  // A failed status carries no data, and DecodeAnswer reads none for it.
  if (a.status != kSuccess) return w.Take();
  switch (op) {
    case Op::kOpen:
    case Op::kCreate: w.I64(a.key); break;
    case Op::kEnumKey: w.Text(a.name); break;
    // The has_value flag precedes the value; the type and data follow only when it is set, by
    // falling through to the value case.
    case Op::kEnumValue:
      w.Text(a.name);
      w.Flag(a.has_value);
      if (!a.has_value) break;
      [[fallthrough]];
    case Op::kGetValue:
    case Op::kReadValue:
      w.U32(a.value.type);
      PutData(w, a.value.data);
      break;
    case Op::kSetValue:
    case Op::kDeleteValue:
    case Op::kCommit:
    case Op::kDeleteKey: break;
  }
  return w.Take();
}

std::optional<Answer> DecodeAnswer(Op op, long status, std::string_view bytes) {
  // kMoreData is not in the known list, so the person's side can never hand back the sized query's
  // own status.
  if (!KnownStatus(status) || bytes.size() > person::kMaxRecordBytes) return std::nullopt;
  FieldReader in(bytes);
  Answer a;
  a.status = status;
  if (status == kSuccess) {
    switch (op) {
      case Op::kOpen:
      case Op::kCreate:
        a.key = I64(in);
        // An id of zero or less would later fail DecodeRequest's key check, so it is refused here.
        if (a.key <= 0) return std::nullopt;
        break;
      case Op::kEnumKey:
        a.name = Text(in, kMaxNameBytes);
        // The name is only checked when it was read; a failed read is refused at Done instead.
        if (in.ok() && !OneKeyName(a.name)) return std::nullopt;
        break;
      case Op::kEnumValue:
        a.name = Text(in, kMaxNameBytes);
        // A value name may hold a backslash, but not a NUL.
        if (in.ok() && a.name.find('\0') != std::string::npos) return std::nullopt;
        a.has_value = Flag(in);
        if (!a.has_value) break;
        [[fallthrough]];
      case Op::kGetValue:
      case Op::kReadValue:
        // Set for kGetValue and kReadValue, which always carry a value; for kEnumValue it is
        // already true when the flow falls through to here.
        a.has_value = true;
        a.value.type = U32(in);
        a.value.data = Data(in);
        break;
      case Op::kSetValue:
      case Op::kDeleteValue:
      case Op::kCommit:
      case Op::kDeleteKey: break;
    }
  }
  if (!in.Done()) return std::nullopt;
  return a;
}

}  // namespace platform::registry::wire
