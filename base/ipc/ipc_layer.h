// The process-wide IPC layer: receive packets addressed to the own client type, send packets to
// any client type, and hand each received packet to the handler of its message number.
//
// A receiving process listens on the channel named after its type (in the Global namespace when
// it runs elevated, else in the Local one) and holds its presence "kestrim_ipc_inited_<name>"
// so that senders can probe for it. Handlers run on their own threads; their number is bounded
// and IpcUninit waits a bounded time for them. The layer writes no log lines of its own; what the
// transport refuses in the user's runtime folder (kits/ipc/refusals.h) goes to the log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/ipc/client_type.h"
#include "base/ipc/packet.h"
#include "base/ipc/quality_monitor.h"
#include "platform/thread/mutex.h"

namespace kits::ipc {
class Receiver;
class Presence;
}  // namespace kits::ipc

namespace ipc {

class IpcQueryResponser;

using IpcHandler = std::function<bool(IpcPacketPtr)>;

class IpcMsgHandler {
 public:
  struct Entry {
    int32_t msg_id;
    IpcHandler handler;
  };
  // False when the number already has a handler (the first one stays).
  bool Register(int32_t msg_id, IpcHandler handler);

 private:
  friend bool Dispatch(const std::shared_ptr<IpcMsgHandler>& table, const IpcPacketPtr& packet);
  platform::Mutex mutex_;
  std::map<int32_t, Entry> entries_ GUARDED_BY(mutex_);
};

class IpcReceiver {
 public:
  IpcReceiver() = default;
  ~IpcReceiver();  // waits for the receive task, then closes the channel
  void Start();
  void Run();
  // Ends the current and every later receive at once.
  void Wake();
  std::future<void>& task() { return task_; }

 private:
  std::unique_ptr<kits::ipc::Receiver> channel_;
  std::future<void> task_;
};

// Counts handler and answer threads, and refuses new ones beyond the bound.
class HandlerThreads {
 public:
  static constexpr int kMaxThreads = 64;
  // Runs `work` on a new detached thread; false (and `work` dropped) when the bound is reached.
  bool Start(std::function<void()> work);
  // Waits until no thread runs or the time passed; true when none runs.
  bool WaitIdle(std::chrono::milliseconds limit);
  int Running();

 private:
  platform::Mutex mutex_;
  std::condition_variable idle_;
  int running_  GUARDED_BY(mutex_)= 0;
};

struct IpcContext {
  std::atomic<ClientType> own_type{0};
  std::atomic<bool> stopped{false};
  std::unique_ptr<kits::ipc::Presence> presence;
  std::shared_ptr<IpcMsgHandler> handlers;
  std::shared_ptr<IpcQueryResponser> responser;
  std::unique_ptr<IpcReceiver> receiver;
  std::shared_ptr<IpcQualityMonitor> monitor;
  HandlerThreads threads;
  std::once_flag init_once;
  std::once_flag uninit_once;
};

// Created on first use and kept to the end of the process (handler threads may outlive main).
IpcContext& GetIpcContext();

// "{}kestrim_ipc_inited_{}" with "Global\" when global.
std::string InitedMutexName(ClientType type, bool global);

// Whether a process of that type can be assumed to listen; only some types are probed.
bool PeerListening(ClientType type, bool global);

// The reason a received packet is dropped, or nothing when it passes.
std::optional<std::string> Filtered(const IpcPacket& packet, ClientType own_type, uint64_t own_pid);

// Filters, then hands a query to the responder or a message to its handler's thread.
bool Dispatch(const std::shared_ptr<IpcMsgHandler>& table, const IpcPacketPtr& packet);

}  // namespace ipc

// A packet from this process's own client type (the one IpcInit was given).
ipc::IpcPacketPtr MakeIpcPacket(ipc::ClientType to, int32_t msg_id, const nlohmann::json& data,
                                bool handle_self_ipc = false);
// Starts the layer once per process under the given client type.
void IpcInit(ipc::ClientType own_type);
// Stops the layer once: ends the receive task, drops the presence, stores the statistics.
void IpcUninit();
// True when the packet was placed in the target's channel. Without a flag, a probed type goes to
// the namespace where its presence is seen; any other type goes to the Global namespace.
bool IpcSend(const ipc::IpcPacketPtr& packet, std::optional<bool> global = std::nullopt);
