/*
 * Root's side sends each user-hive call as one request record to the person's process and takes
 * only an answer that wire::DecodeAnswer accepts. ServeHiveRequest is the person's side: it
 * decodes the request and runs it on its own hive through Key and the store's free functions.
 * Handles exist on the wire only as key ids: kOpen and kCreate return one, each later call sends
 * it back, and the serving side makes a fresh handle for it with Key::OnId for that one call.
 * Transport failures become store statuses, so callers see them as any other store error.
 */
#include "platform/registry/persons_hive.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/person/person.h"
#include "platform/person/sqlite_files.h"
#include "platform/registry/hive_request.h"

namespace platform::registry {
namespace persons_hive {
namespace {

// One request to the person's process and its checked answer; the answer's status.
long Ask(const wire::Request& request, wire::Answer* answer) {
  // An argument over its bound never leaves this process and answers kInvalidParameter.
  const std::optional<std::string> record = wire::EncodeRequest(request);
  if (!record) return kInvalidParameter;
  const person::Answer got = person::AskOrUnavailable(person::Service::kRegistry, *record);
  // An unreachable person answers kBusy, the same status as a hive the person keeps locked.
  if (got.status == person::kUnavailable) return kBusy;
  std::optional<wire::Answer> checked = wire::DecodeAnswer(request.op, got.status, got.bytes);
  // An answer that breaks the record rules is reported as damage, and none of its data is taken.
  if (!checked) return kRegistryCorrupt;
  *answer = std::move(*checked);
  // The person's process gave its hive up after its wait: told once, as in the person's own run.
  if (answer->status == kBusy) person::sqlite::TellBusy(HiveFile(Hive::kCurrentUser), kUserBusyTimeoutMs);
  return answer->status;
}

long Ask(const wire::Request& request) {
  wire::Answer answer;
  return Ask(request, &answer);
}

wire::Request OnPath(wire::Op op, std::string_view path) {
  wire::Request request;
  request.op = op;
  request.path = std::string(path);
  return request;
}

// A call on a handle: the key's id there.
wire::Request OnKey(wire::Op op, int64_t key, bool write, std::string_view name = {}) {
  // The write flag travels with each call because the serving side opens the handle afresh with
  // this access.
  wire::Request request;
  request.op = op;
  request.key = key;
  request.write = write;
  request.name = std::string(name);
  return request;
}

}  // namespace

long Open(std::string_view path, bool write, int64_t* key) {
  wire::Request request = OnPath(wire::Op::kOpen, path);
  request.write = write;
  wire::Answer answer;
  if (long rc = Ask(request, &answer); rc != kSuccess) return rc;
  *key = answer.key;
  return kSuccess;
}

long Create(std::string_view path, int64_t* key) {
  wire::Answer answer;
  if (long rc = Ask(OnPath(wire::Op::kCreate, path), &answer); rc != kSuccess) return rc;
  *key = answer.key;
  return kSuccess;
}

long GetValue(int64_t key, bool write, std::string_view name, Value* out) {
  wire::Answer answer;
  if (long rc = Ask(OnKey(wire::Op::kGetValue, key, write, name), &answer); rc != kSuccess) return rc;
  *out = std::move(answer.value);
  return kSuccess;
}

long SetValue(int64_t key, std::string_view name, uint32_t type, const uint8_t* data, uint32_t size) {
  // Setting a value always asks for a writable handle on the person's side, whatever the caller's
  // handle flag was.
  wire::Request request = OnKey(wire::Op::kSetValue, key, true, name);
  request.type = type;
  // The size is bounded before copying; data is only read when size is above zero, so a null
  // pointer with size zero is sent as empty data.
  if (size > kMaxValueBytes) return kInvalidParameter;
  if (size > 0) request.data.assign(data, data + size);
  return Ask(request);
}

long DeleteValue(int64_t key, std::string_view name) { return Ask(OnKey(wire::Op::kDeleteValue, key, true, name)); }

long EnumKey(int64_t key, bool write, uint32_t index, std::string* name) {
  // An index this high answers locally without a round trip; DecodeRequest would refuse such a
  // request anyway.
  if (index >= wire::kMaxEnumItems) return kNoMoreItems;
  wire::Request request = OnKey(wire::Op::kEnumKey, key, write);
  request.index = index;
  wire::Answer answer;
  if (long rc = Ask(request, &answer); rc != kSuccess) return rc;
  *name = std::move(answer.name);
  return kSuccess;
}

long EnumValue(int64_t key, bool write, uint32_t index, std::string* name, Value* value) {
  if (index >= wire::kMaxEnumItems) return kNoMoreItems;
  wire::Request request = OnKey(wire::Op::kEnumValue, key, write);
  request.index = index;
  // The value is only asked for when the caller passed somewhere to put it.
  request.want_value = value != nullptr;
  wire::Answer answer;
  if (long rc = Ask(request, &answer); rc != kSuccess) return rc;
  // An answer carrying a value that was not asked for, or missing one that was, is treated as
  // damage.
  if (answer.has_value != request.want_value) return kRegistryCorrupt;
  *name = std::move(answer.name);
  if (value) *value = std::move(answer.value);
  return kSuccess;
}

long ReadValue(std::string_view path, std::string_view name, Value* out) {
  wire::Request request = OnPath(wire::Op::kReadValue, path);
  request.name = std::string(name);
  wire::Answer answer;
  if (long rc = Ask(request, &answer); rc != kSuccess) return rc;
  *out = std::move(answer.value);
  return kSuccess;
}

long Commit(std::vector<BatchWrite> writes) {
  wire::Request request;
  request.op = wire::Op::kCommit;
  // Paths arrive already cut at their first NUL by WriteBatch::Commit.
  request.writes = std::move(writes);
  return Ask(request);
}

long DeleteKey(std::string_view path) { return Ask(OnPath(wire::Op::kDeleteKey, path)); }

}  // namespace persons_hive

// The person's side: the request is root's, the hive this process's own. A handle's calls get a
// handle on the key's id, made as Key::Open makes one (Key::OnId); the store's checks then
// answer as for any handle (kKeyDeleted for an id no key has).
long ServeHiveRequest(std::string_view record, std::string* answer_out) {
  const std::optional<wire::Request> request = wire::DecodeRequest(record);
  wire::Answer answer;
  // An undecodable request answers kInvalidParameter with empty data; the op passed to
  // EncodeAnswer does not matter, because a failed status writes no fields.
  if (!request) {
    answer.status = kInvalidParameter;
    *answer_out = wire::EncodeAnswer(wire::Op::kCommit, answer);
    return answer.status;
  }
  const wire::Request& r = *request;
  const Hive hive = Hive::kCurrentUser;
  Key key;
  // rc refers to answer.status, so each branch sets the status that is both encoded and returned.
  long& rc = answer.status;
  switch (r.op) {
    case wire::Op::kOpen:
    case wire::Op::kCreate:
      rc = r.op == wire::Op::kOpen ? Key::Open(hive, r.path, r.write ? Access::kWrite : Access::kRead, &key)
                                   : Key::Create(hive, r.path, &key);
      // The id goes back only on success; root's next calls name the key by it.
      if (rc == kSuccess) answer.key = key.id();
      break;
    case wire::Op::kGetValue:
      if ((rc = Key::OnId(hive, r.key, r.write, &key)) == kSuccess) rc = key.GetValue(r.name, &answer.value);
      break;
    case wire::Op::kSetValue:
      // Setting and deleting values always open a writable handle, so the serving side's own
      // access checks decide.
      if ((rc = Key::OnId(hive, r.key, true, &key)) == kSuccess) {
        rc = key.SetValue(r.name, r.type, r.data.data(), static_cast<uint32_t>(r.data.size()));
      }
      break;
    case wire::Op::kDeleteValue:
      if ((rc = Key::OnId(hive, r.key, true, &key)) == kSuccess) rc = key.DeleteValue(r.name);
      break;
    case wire::Op::kEnumKey:
      if ((rc = Key::OnId(hive, r.key, r.write, &key)) == kSuccess) rc = key.EnumKey(r.index, &answer.name);
      break;
    case wire::Op::kEnumValue:
      if ((rc = Key::OnId(hive, r.key, r.write, &key)) == kSuccess) {
        rc = key.EnumValue(r.index, &answer.name, r.want_value ? &answer.value : nullptr);
      }
      // This is set even when the call fails, but EncodeAnswer writes no fields for a failed
      // status.
      answer.has_value = r.want_value;
      break;
    case wire::Op::kReadValue: rc = ReadValue(hive, r.path, r.name, &answer.value); break;
    case wire::Op::kCommit: {
      // The batch is rebuilt write by write from the request and committed as one call on this
      // process's hive.
      WriteBatch batch(hive);
      for (const BatchWrite& write : r.writes) {
        switch (write.op) {
          case BatchWrite::Op::kCreateKey: batch.CreateKey(write.path); break;
          case BatchWrite::Op::kSetValue: batch.SetValue(write.path, write.name, write.type, write.data); break;
          case BatchWrite::Op::kDeleteValue: batch.DeleteValue(write.path, write.name); break;
        }
      }
      rc = batch.Commit();
      break;
    }
    case wire::Op::kDeleteKey: rc = DeleteKey(hive, r.path); break;
  }
  *answer_out = wire::EncodeAnswer(r.op, answer);
  return rc;
}

}  // namespace platform::registry
