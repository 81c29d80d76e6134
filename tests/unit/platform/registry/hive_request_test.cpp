/*
 * Checks the registry wire format in both directions. A request for each operation survives
 * EncodeRequest then DecodeRequest with every field equal. An answer survives EncodeAnswer then
 * DecodeAnswer when given the same op and status. Arguments over the path, name, value,
 * enumeration or batch bounds make EncodeRequest return nothing. Hand-built byte records that
 * break one rule make DecodeRequest or DecodeAnswer return nothing. The little-endian helpers
 * build those records byte by byte, so the layout is pinned by the test itself rather than by
 * whatever the encoder emits.
 */
#include "platform/registry/hive_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/person/person.h"

namespace {
namespace reg = platform::registry;
namespace wire = platform::registry::wire;

// Writes v as four bytes, least significant first: 0x01020304 becomes 04 03 02 01.
std::string Le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Low 32 bits first, then high 32. The cast to uint64_t makes the shift logical for negatives, so
// Le64(-3) is FD followed by seven FF bytes, the two's-complement form the "key id negative" case
// needs.
std::string Le64(int64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32)); }

// A length-prefixed string: a 32-bit little-endian byte count, then the raw bytes. Text("n") is 01
// 00 00 00 'n'. A std::string argument keeps embedded NULs in the count.
std::string Text(std::string_view text) { return Le32(static_cast<uint32_t>(text.size())) + std::string(text); }

// Every operation, with arguments that use every field it carries, comes back as it went.
TEST(RegistryRecords, RequestsAndAnswersComeBackAsTheyWent) {
  std::vector<wire::Request> requests;
  // Each request starts default-constructed and fill sets only the fields its op carries, so the
  // field-by-field check below also shows that untouched fields come back at their defaults.
  const auto add = [&](wire::Op op, const std::function<void(wire::Request&)>& fill) {
    wire::Request r;
    r.op = op;
    fill(r);
    requests.push_back(std::move(r));
  };
  // Three bytes with a NUL in the middle: names travel by length, not by terminator.
  const std::string nul_name("v\0x", 3);
  add(wire::Op::kOpen, [](wire::Request& r) { r.path = "SOFTWARE\\Quorvix"; r.write = true; });
  // A path of exactly kMaxPathBytes must pass, so the bound is inclusive; one byte more is refused
  // in OversizedRequestsAreNotMade.
  add(wire::Op::kCreate, [](wire::Request& r) { r.path = std::string(wire::kMaxPathBytes, 'k'); });
  add(wire::Op::kGetValue, [&](wire::Request& r) { r.key = 7; r.name = nul_name; });
  add(wire::Op::kSetValue, [](wire::Request& r) {
    // Every field sits at an edge here: the largest key id, an empty name, a type near the top of
    // the 32-bit range and a value of the full kMaxValueBytes.
    r.key = INT64_MAX;
    r.name = "";
    r.type = 0xfffffffe;
    r.data.assign(reg::kMaxValueBytes, 0xab);
  });
  add(wire::Op::kDeleteValue, [](wire::Request& r) { r.key = 1; r.name = "澄岚"; });
  // kMaxEnumItems - 1 is the largest index that round-trips; the malformed-record test refuses
  // kMaxEnumItems itself.
  add(wire::Op::kEnumKey, [](wire::Request& r) { r.key = 2; r.write = true; r.index = wire::kMaxEnumItems - 1; });
  add(wire::Op::kEnumValue, [](wire::Request& r) { r.key = 3; r.index = 4; r.want_value = true; });
  add(wire::Op::kReadValue, [](wire::Request& r) { r.path = "a\\b\\"; r.name = "n"; });
  add(wire::Op::kDeleteKey, [](wire::Request& r) { r.path = "a"; });
  add(wire::Op::kCommit, [](wire::Request& r) {
    // The create-key and delete-value writes carry kRegNone and no data. The middle write carries
    // a two-level path and eight bytes of QWORD data, so per-write fields of every shape are
    // checked.
    r.writes.push_back({reg::BatchWrite::Op::kCreateKey, "k", "", reg::kRegNone, {}});
    r.writes.push_back({reg::BatchWrite::Op::kSetValue, "k\\l", "v", reg::kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}});
    r.writes.push_back({reg::BatchWrite::Op::kDeleteValue, "k", "w", reg::kRegNone, {}});
  });
  // Each request must encode, fit within kMaxRecordBytes, decode, and match field by field.
  // SCOPED_TRACE tags any failure with the op's number.
  for (const wire::Request& sent : requests) {
    SCOPED_TRACE(static_cast<int>(sent.op));
    const std::optional<std::string> record = wire::EncodeRequest(sent);
    ASSERT_TRUE(record);
    EXPECT_LE(record->size(), platform::person::kMaxRecordBytes);
    const std::optional<wire::Request> got = wire::DecodeRequest(*record);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->op, sent.op);
    EXPECT_EQ(got->path, sent.path);
    EXPECT_EQ(got->key, sent.key);
    EXPECT_EQ(got->write, sent.write);
    EXPECT_EQ(got->name, sent.name);
    EXPECT_EQ(got->index, sent.index);
    EXPECT_EQ(got->want_value, sent.want_value);
    EXPECT_EQ(got->type, sent.type);
    EXPECT_EQ(got->data, sent.data);
    ASSERT_EQ(got->writes.size(), sent.writes.size());
    for (size_t i = 0; i < sent.writes.size(); ++i) {
      EXPECT_EQ(got->writes[i].op, sent.writes[i].op);
      EXPECT_EQ(got->writes[i].path, sent.writes[i].path);
      EXPECT_EQ(got->writes[i].name, sent.writes[i].name);
      EXPECT_EQ(got->writes[i].type, sent.writes[i].type);
      EXPECT_EQ(got->writes[i].data, sent.writes[i].data);
    }
  }

  struct AnswerCase {
    wire::Op op;
    wire::Answer answer;
  };
  // An Answer has only status, key, name, has_value and value; make fills all five so each case is
  // one line.
  const auto make = [](long status, int64_t key, std::string name, bool has_value, reg::Value value) {
    wire::Answer a;
    a.status = status;
    a.key = key;
    a.name = std::move(name);
    a.has_value = has_value;
    a.value = std::move(value);
    return a;
  };
  // Covers successes and failure statuses, a full-size binary value, and enumeration answers both
  // with and without a value. Failure answers carry nothing beyond their status.
  const std::vector<AnswerCase> answers = {
      {wire::Op::kOpen, make(reg::kSuccess, 42, "", false, {})},
      {wire::Op::kCreate, make(reg::kAccessDenied, 0, "", false, {})},
      {wire::Op::kGetValue, make(reg::kSuccess, 0, "", true, {reg::kRegSz, {'a', 0, 0, 0}})},
      {wire::Op::kReadValue,
       make(reg::kSuccess, 0, "", true, {reg::kRegBinary, std::vector<uint8_t>(reg::kMaxValueBytes, 1)})},
      {wire::Op::kReadValue, make(reg::kValueTooLarge, 0, "", false, {})},
      {wire::Op::kEnumKey, make(reg::kSuccess, 0, "Sub", false, {})},
      {wire::Op::kEnumKey, make(reg::kNoMoreItems, 0, "", false, {})},
      {wire::Op::kEnumValue, make(reg::kSuccess, 0, "a\\b", true, {reg::kRegDword, {1, 0, 0, 0}})},
      {wire::Op::kEnumValue, make(reg::kSuccess, 0, "", false, {})},
      {wire::Op::kCommit, make(reg::kBusy, 0, "", false, {})},
      {wire::Op::kDeleteKey, make(reg::kSuccess, 0, "", false, {})},
  };
  for (const AnswerCase& c : answers) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const std::string bytes = wire::EncodeAnswer(c.op, c.answer);
    EXPECT_LE(bytes.size(), platform::person::kMaxRecordBytes);
    // The status and op are passed beside the bytes rather than read from them; the shape the
    // decoder expects depends on both.
    const std::optional<wire::Answer> got = wire::DecodeAnswer(c.op, c.answer.status, bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.answer.status);
    EXPECT_EQ(got->key, c.answer.key);
    EXPECT_EQ(got->name, c.answer.name);
    EXPECT_EQ(got->has_value, c.answer.has_value);
    EXPECT_EQ(got->value.type, c.answer.value.type);
    EXPECT_EQ(got->value.data, c.answer.value.data);
  }
}

// Arguments over their bounds are never sent.
TEST(RegistryRecords, OversizedRequestsAreNotMade) {
  // Five requests, each with exactly one thing over its bound. Case 0 keeps the default op and
  // only has a path one byte too long.
  std::vector<wire::Request> cases(5);
  cases[0].path.assign(wire::kMaxPathBytes + 1, 'k');
  cases[1].op = wire::Op::kGetValue;
  cases[1].key = 1;
  cases[1].name.assign(wire::kMaxNameBytes + 1, 'n');
  cases[2].op = wire::Op::kSetValue;
  cases[2].key = 1;
  cases[2].data.assign(reg::kMaxValueBytes + 1, 0);
  cases[3].op = wire::Op::kCommit;
  cases[3].writes.resize(wire::kMaxBatchWrites + 1);
  // Each write within its bounds, the whole batch over the record's.
  cases[4].op = wire::Op::kCommit;
  cases[4].writes.resize(2, {reg::BatchWrite::Op::kSetValue, "k", "v", reg::kRegBinary,
                             std::vector<uint8_t>(reg::kMaxValueBytes, 0)});
  // A refused request gives an empty optional, so no record exists to send; the streamed index
  // names the failing case.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(wire::EncodeRequest(cases[i])) << i;
}

// Records that break a rule decode to nothing: the person's process never runs them, and root
// never takes such an answer.
TEST(RegistryRecords, MalformedRecordsAreRefused) {
  const std::string head = "\x03" + std::string(1, '\0');  // kGetValue, HKCU
  // A valid kGetValue record: head, key id 5 as 64 bits, a zero flag byte, then the name. The
  // assertion below proves it decodes, so each malformed case differs from a known-good record by
  // one change.
  const std::string get = head + Le64(5) + std::string(1, '\0') + Text("n");
  ASSERT_TRUE(wire::DecodeRequest(get));
  // Most cases alter get by one step: a trailing byte, one byte cut off, flag byte 2 where get has
  // 0, key id 0 or negative, a name length one over kMaxNameBytes, or a length of 0xffffffff with
  // only one byte behind it.
  const std::vector<std::pair<const char*, std::string>> requests = {
      {"empty", ""},
      {"unknown operation", "\x0b" + std::string(1, '\0')},
      {"operation 0", std::string(2, '\0')},
      {"machine hive", "\x03\x01" + get.substr(2)},
      {"trailing byte", get + "x"},
      {"cut short", get.substr(0, get.size() - 1)},
      {"flag 2", head + Le64(5) + "\x02" + Text("n")},
      {"key id 0", head + Le64(0) + std::string(1, '\0') + Text("n")},
      {"key id negative", head + Le64(-3) + std::string(1, '\0') + Text("n")},
      {"name over its bound", head + Le64(5) + std::string(1, '\0') + Le32(wire::kMaxNameBytes + 1) +
                                  std::string(wire::kMaxNameBytes + 1, 'n')},
      {"length past the end", head + Le64(5) + std::string(1, '\0') + Le32(0xffffffff) + "n"},
      {"data over the bound", "\x04" + std::string(1, '\0') + Le64(5) + Text("n") + Le32(3) +
                                  Le32(reg::kMaxValueBytes + 1)},
      {"enumeration past its bound", "\x06" + std::string(1, '\0') + Le64(5) + std::string(1, '\0') +
                                         Le32(wire::kMaxEnumItems)},
      {"batch over its count", "\x09" + std::string(1, '\0') + Le32(wire::kMaxBatchWrites + 1)},
      {"batch write of no kind", "\x09" + std::string(1, '\0') + Le32(1) + "\x03" + Text("k") + Text("") +
                                     Le32(0) + Le32(0)},
      {"batch shorter than its count", "\x09" + std::string(1, '\0') + Le32(2) + std::string(1, '\0') +
                                           Text("k") + Text("") + Le32(0) + Le32(0)},
      {"over the record bound", get + std::string(platform::person::kMaxRecordBytes, 'x')},
  };
  for (const auto& [what, bytes] : requests) EXPECT_FALSE(wire::DecodeRequest(bytes)) << what;

  struct AnswerCase {
    const char* what;
    wire::Op op;
    long status;
    std::string bytes;
  };
  // A key name from EnumKey must be non-empty and hold no separator or NUL. A value name from
  // EnumValue may not hold a NUL either, although a request name with a NUL round-trips above.
  // Failure statuses must carry no bytes.
  const std::vector<AnswerCase> answers = {
      {"status not the store's", wire::Op::kDeleteKey, 38, ""},
      {"kMoreData", wire::Op::kGetValue, reg::kMoreData, ""},
      {"negative status", wire::Op::kDeleteKey, -2, ""},
      {"data beside a failure", wire::Op::kGetValue, reg::kFileNotFound, Le32(1) + Le32(0)},
      {"no key id", wire::Op::kOpen, reg::kSuccess, ""},
      {"key id 0", wire::Op::kCreate, reg::kSuccess, Le64(0)},
      {"value over the bound", wire::Op::kReadValue, reg::kSuccess,
       Le32(reg::kRegBinary) + Le32(reg::kMaxValueBytes + 1) + std::string(reg::kMaxValueBytes + 1, 'x')},
      {"value length past the end", wire::Op::kGetValue, reg::kSuccess, Le32(reg::kRegSz) + Le32(100) + "ab"},
      {"key name with a separator", wire::Op::kEnumKey, reg::kSuccess, Text("a\\b")},
      {"empty key name", wire::Op::kEnumKey, reg::kSuccess, Text("")},
      {"key name with a NUL", wire::Op::kEnumKey, reg::kSuccess, Text(std::string("a\0b", 3))},
      {"key name over its bound", wire::Op::kEnumKey, reg::kSuccess,
       Text(std::string(wire::kMaxNameBytes + 1, 'k'))},
      {"value name with a NUL", wire::Op::kEnumValue, reg::kSuccess, Text(std::string("a\0", 2)) + std::string(1, '\0')},
      {"value flag 2", wire::Op::kEnumValue, reg::kSuccess, Text("a") + "\x02"},
      {"trailing byte", wire::Op::kSetValue, reg::kSuccess, "x"},
  };
  // Every case must decode to nothing; the streamed text names the failing case.
  for (const AnswerCase& c : answers) EXPECT_FALSE(wire::DecodeAnswer(c.op, c.status, c.bytes)) << c.what;
}

}  // namespace
