/*
 * Implements both ends of a JSON query over IPC. The querier opens a receiver on a fresh reply
 * channel first, then sends a packet carrying the query id, the data and that channel's name. It
 * then polls the receiver until a reply parses, the deadline passes or the layer stops. The
 * responder keeps a mutex-guarded map from query id to responder. OnQuery copies the matching
 * entry and answers on a pool thread, which sends the compact answer text, NUL-terminated, to the
 * named channel.
 */
#include "base/ipc/query.h"

#include <chrono>
#include <limits>

#include "base/ipc/clock.h"
#include "base/system/guid.h"
#include "base/system/module.h"
#include "kits/ipc/socket_channel.h"
#include "kits/jsonio/bounded_parse.h"
#include "platform/clock.h"
#include "platform/thread/mutex.h"

namespace ipc {
using nlohmann::json;

namespace {

// Each receive waits at most this many milliseconds, so the stop flag and the deadline are checked
// at least that often even when nothing arrives.
constexpr int kReplyReceiveMs = 1000;

}  // namespace

void to_json(json& j, const IpcQueryRequest& r) { j = json{{"query_id", r.query_id}, {"data", r.data}}; }

// at() throws json::exception for a missing key, which OnQuery catches and answers by dropping the
// packet.
void from_json(const json& j, IpcQueryRequest& r) {
  r.query_id = JsonToInt32(j.at("query_id"), "query_id");
  r.data = j.at("data");
}

bool IpcQueryResponser::Register(QueryId query_id, IpcResponder responder) {
  platform::MutexLock lock(mutex_);
  return entries_.emplace(query_id, Entry{query_id, std::move(responder)}).second;
}

void IpcQueryResponser::OnQuery(const IpcPacketPtr& packet) {
  IpcQueryRequest request;
  try {
    request = packet->data.get<IpcQueryRequest>();
  } catch (const json::exception&) {
    return;
  }
  // The reply channel becomes a folder name.
  if (!packet->response_channel || !kits::ipc::ValidChannelName(*packet->response_channel)) return;
  platform::MutexLock lock(mutex_);
  auto it = entries_.find(request.query_id);
  if (it == entries_.end()) return;
  // Copying the entry lets the answering thread run the responder without touching the map or
  // holding the lock.
  Entry entry = it->second;
  GetIpcContext().threads.Start(
      [entry = std::move(entry), packet, request = std::move(request)] { Answer(entry, packet, request); });
}

void IpcQueryResponser::Answer(const Entry& entry, const IpcPacketPtr& packet, const IpcQueryRequest& request) {
  // The querier sets uac from its own elevation and opened its receiver with that same value, so
  // the reply goes to the scope it listens on; a packet without uac is answered globally.
  const bool global = packet->uac.value_or(true);
  if (GetIpcContext().stopped) return;
  const json answer = entry.responder(request.data);
  std::string text;
  try {
    text = CompactJson(answer);
  } catch (const json::exception&) {
    return;  // an answer that is not UTF-8 cannot be sent
  }
  // IpcQuery cuts each record at its first NUL before parsing, so this byte ends the text.
  text.push_back('\0');
  kits::ipc::Send(*packet->response_channel, global, text);
}

std::future<std::optional<json>> IpcQuerier::QueryJson(ClientType to, QueryId query_id, json data,
                                                       uint64_t timeout_ms, std::optional<bool> global) {
  // Any nonzero status or json exception comes out as an empty optional, so callers only see an
  // answer or nothing.
  return std::async(std::launch::async, [=, data = std::move(data)]() -> std::optional<json> {
    try {
      IpcQueryResult result = IpcQuery(to, query_id, data, timeout_ms, global);
      if (result.status == 0) return std::move(result.answer);
    } catch (const json::exception&) {
    }
    return std::nullopt;
  });
}

}  // namespace ipc

std::string MakeResponseChannelName() {
  // The name becomes a folder name: characters outside [A-Za-z0-9._-] become "_", and the
  // executable's part is cut so that the whole stays within 100 characters.
  std::string exe = base::GetModuleFileNameOnly().substr(0, 63);
  for (char& c : exe) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return exe + "-" + base::NewGuidString();
}

ipc::IpcQueryResult IpcQuery(ipc::ClientType to, ipc::QueryId query_id, const nlohmann::json& data,
                             uint64_t timeout_ms, std::optional<bool> global) {
  using nlohmann::json;
  ipc::IpcContext& ctx = ipc::GetIpcContext();
  const ipc::IpcQueryRequest request{query_id, data};
  auto packet = std::make_shared<ipc::IpcPacket>(ctx.own_type, to, ipc::kQueryMsgId, json(request), false);
  packet->response_channel = MakeResponseChannelName();
  // The responder reads this flag to choose the channel scope for its reply.
  packet->uac = base::IsProcessElevated();
  if (ctx.stopped) return {4, nullptr};

  // Listening before the query leaves, so that an early answer is not lost.
  auto reply = kits::ipc::Receiver::Open(*packet->response_channel, *packet->uac);
  if (!reply) return {2, nullptr};
  if (!IpcSend(packet, global)) return {2, nullptr};

  const int64_t start = platform::WallNowMs();
  // Saturates instead of overflowing: start 1,000,000 with timeout 5,000 gives 1,005,000, while a
  // timeout of UINT64_MAX gives INT64_MAX and the wait ends only on an answer or a stop.
  const int64_t deadline = timeout_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - start)
                               ? std::numeric_limits<int64_t>::max()
                               : start + static_cast<int64_t>(timeout_ms);
  for (;;) {
    std::optional<std::string> record = reply->Receive(ipc::kReplyReceiveMs);
    if (ctx.stopped) return {4, nullptr};
    // Empty records are skipped and do not end the wait.
    if (record && !record->empty()) {
      try {
        // Without a NUL, find returns npos and substr keeps the whole record.
        const std::string_view text = std::string_view(*record).substr(0, record->find('\0'));
        return {0, jsonio::ParseBounded(text)};
      } catch (const json::exception&) {
        // Not JSON: ignored, the wait goes on.
      }
    }
    // After every receive, so that a stream of garbage cannot hold the query.
    if (deadline < platform::WallNowMs()) return {3, nullptr};
  }
}
