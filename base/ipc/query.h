// Queries: a packet with message number 9999 whose body names a query id, answered by the
// target's responder with one JSON text on a private reply channel named in the packet.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "platform/thread/mutex.h"

namespace ipc {

struct IpcQueryRequest {
  QueryId query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const IpcQueryRequest& request);
void from_json(const nlohmann::json& j, IpcQueryRequest& request);

// status: 0 answered, 2 not sent, 3 no answer within the time-out, 4 the layer is stopped.
struct IpcQueryResult {
  int32_t status = 0;
  nlohmann::json answer;
};

using IpcResponder = std::function<nlohmann::json(const nlohmann::json&)>;

class IpcQueryResponser {
 public:
  struct Entry {
    QueryId query_id;
    IpcResponder responder;
  };
  // False when the id already has a responder (the first one stays).
  bool Register(QueryId query_id, IpcResponder responder);
  // Called by Dispatch for a packet with a reply channel; answers on its own thread.
  void OnQuery(const IpcPacketPtr& packet);
  static void Answer(const Entry& entry, const IpcPacketPtr& packet, const IpcQueryRequest& request);

 private:
  platform::Mutex mutex_;
  std::map<QueryId, Entry> entries_ GUARDED_BY(mutex_);
};

class IpcQuerier {
 public:
  // Runs IpcQuery on a pool thread; the future holds the answer when the status was 0.
  template <typename Request>
  static std::future<std::optional<nlohmann::json>> Query(ClientType to, QueryId query_id, const Request& request,
                                                          uint64_t timeout_ms,
                                                          std::optional<bool> global = std::nullopt) {
    nlohmann::json data;
    try {
      data = request;
    } catch (const nlohmann::json::exception&) {
      std::promise<std::optional<nlohmann::json>> none;
      none.set_value(std::nullopt);
      return none.get_future();
    }
    return QueryJson(to, query_id, std::move(data), timeout_ms, global);
  }

 private:
  static std::future<std::optional<nlohmann::json>> QueryJson(ClientType to, QueryId query_id, nlohmann::json data,
                                                              uint64_t timeout_ms, std::optional<bool> global);
};

}  // namespace ipc

// "<executable file name>-<new GUID>".
std::string MakeResponseChannelName();

// Blocks until the answer, the time-out (examined after every receive) or the layer's stop.
ipc::IpcQueryResult IpcQuery(ipc::ClientType to, ipc::QueryId query_id, const nlohmann::json& data,
                             uint64_t timeout_ms, std::optional<bool> global = std::nullopt);
