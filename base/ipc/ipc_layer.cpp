/*
 * Keeps one process-wide context that IpcInit fills once: a receive task that decodes each record
 * from the own type's channel, counts it and dispatches it, plus a presence taken after the
 * channel is bound. Dispatch drops packets meant for others, hands queries to the responder and
 * runs other handlers on counted threads. IpcSend probes presence to pick a namespace, then
 * stamps, encodes and counts each attempt. IpcUninit stops receiving, releases the presence, waits
 * briefly for handlers and saves the statistics.
 */
#include "base/ipc/ipc_layer.h"

#include <unistd.h>

#include <thread>

#include "base/ipc/clock.h"
#include "base/ipc/query.h"
#include "base/log/logger.h"
#include "base/system/module.h"
#include "kits/ipc/socket_channel.h"
#include "kits/ipc/presence.h"
#include "kits/ipc/refusals.h"
#include "platform/thread/mutex.h"

namespace ipc {

namespace {

constexpr int kReceiveTimeoutMs = 2000;
// How long IpcUninit waits for the receive task before going on, or, for the assistant type,
// before exiting.
constexpr auto kTaskWait = std::chrono::milliseconds(4000);
constexpr auto kHandlerWait = std::chrono::milliseconds(1000);

std::string PresenceName(ClientType type) { return "kestrim_ipc_inited_" + ClientTypeName(type); }

void LogRefusal(const std::string& line) { base::WriteLogLine("{}", line); }

// Before main: a send may meet a refused folder or peer at any time.
[[maybe_unused]] const bool g_refusals_told = (kits::ipc::SetRefusalLog(LogRefusal), true);

}  // namespace

IpcContext& GetIpcContext() {
  // Built once by the static initializer and never deleted, so detached handler threads that are
  // still running after main never reach a destroyed context.
  static IpcContext* context = [] {
    auto* c = new IpcContext();
    c->handlers = std::make_shared<IpcMsgHandler>();
    c->responser = std::make_shared<IpcQueryResponser>();
    c->monitor = std::make_shared<IpcQualityMonitor>(RegistryStatStore());
    return c;
  }();
  return *context;
}

bool IpcMsgHandler::Register(int32_t msg_id, IpcHandler handler) {
  platform::MutexLock lock(mutex_);
  return entries_.emplace(msg_id, Entry{msg_id, std::move(handler)}).second;
}

bool HandlerThreads::Start(std::function<void()> work) {
  {
    platform::MutexLock lock(mutex_);
    // The slot is reserved under the lock before the thread exists, so concurrent calls never go
    // past kMaxThreads.
    if (running_ >= kMaxThreads) return false;
    ++running_;
  }
  auto finish = [this] {
    platform::MutexLock lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    std::thread([work = std::move(work), finish] {
      struct Done {
        const decltype(finish)& f;
        ~Done() { f(); }
      } done{finish};
      work();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was created to run finish, so the reserved slot is released here.
    finish();
    return false;
  }
  return true;
}

bool HandlerThreads::WaitIdle(std::chrono::milliseconds limit) {
  platform::MutexLock lock(mutex_);
  return idle_.wait_for(lock.native(), limit, [this]() REQUIRES(mutex_) { return running_ == 0; });
}

int HandlerThreads::Running() {
  platform::MutexLock lock(mutex_);
  return running_;
}

IpcReceiver::~IpcReceiver() {
  if (task_.valid()) task_.wait();
}

void IpcReceiver::Start() {
  const std::string name = ClientTypeName(GetIpcContext().own_type);
  if (name == "UNKNOWN") return;
  channel_ = kits::ipc::Receiver::Open(name, base::IsProcessElevated());
  if (!channel_) return;
  task_ = std::async(std::launch::async, [this] { Run(); });
}

void IpcReceiver::Wake() {
  if (channel_) channel_->Wake();
}

void IpcReceiver::Run() {
  IpcContext& ctx = GetIpcContext();
  for (;;) {
    std::optional<std::string> record = channel_->Receive(kReceiveTimeoutMs);
    if (ctx.stopped) return;
    if (!record || record->empty()) continue;
    try {
      auto packet = std::make_shared<IpcPacket>(DecodeWireText(*record));
      // Counted before Dispatch filters, so packets for another process, or from this one, also
      // enter the receive statistics. Example: sent at 1,000 µs and received at 1,250 µs costs
      // 250; a sender clock ahead of ours costs 0.
      ctx.monitor->CountRecv({packet->from, packet->to, packet->msg_id},
                             ReceiveCost(packet->send_time_us, NowMicros()));
      Dispatch(ctx.handlers, packet);
    } catch (const std::exception&) {
      // Not a packet: dropped.
    }
  }
}

std::string InitedMutexName(ClientType type, bool global) {
  return (global ? "Global\\" : "") + PresenceName(type);
}

bool PeerListening(ClientType type, bool global) {
  // Only these six types are probed; every other type is assumed to listen.
  switch (type) {
    case kAppStore:
    case kEmulator:
    case kService:
    case kAssistant:
    case kREvUdaridazi:
    case kRUvOvoDavavu:
      return kits::ipc::PresenceHeld(PresenceName(type), global);
    default:
      return true;
  }
}

std::optional<std::string> Filtered(const IpcPacket& packet, ClientType own_type, uint64_t own_pid) {
  // A to_process_id that is 0 or missing accepts every process of the type. Example: a packet from
  // pid 42 that reaches pid 42 without handle_self_ipc is dropped as self IPC.
  if (packet.to != own_type) return "Target client not matched.";
  const uint64_t to_pid = packet.to_process_id.value_or(0);
  if (to_pid != 0 && to_pid != own_pid) return "Target pid not matched.";
  if (!packet.handle_self_ipc.value_or(false) && packet.from_process_id.value_or(0) == own_pid) {
    return "Skip self ipc message.";
  }
  return std::nullopt;
}

bool Dispatch(const std::shared_ptr<IpcMsgHandler>& table, const IpcPacketPtr& packet) {
  IpcContext& ctx = GetIpcContext();
  if (Filtered(*packet, ctx.own_type, static_cast<uint64_t>(getpid()))) return false;
  // A non-empty response_channel marks a query, which goes to the responder whether or not a
  // handler is registered for its msg_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    ctx.responser->OnQuery(packet);
    return true;
  }
  platform::MutexLock lock(table->mutex_);
  auto it = table->entries_.find(packet->msg_id);
  if (it == table->entries_.end()) return false;
  IpcHandler handler = it->second.handler;
  // False when the thread bound is reached; the packet is then dropped without its handler
  // running.
  return ctx.threads.Start([handler = std::move(handler), packet] { handler(packet); });
}

}  // namespace ipc

ipc::IpcPacketPtr MakeIpcPacket(ipc::ClientType to, int32_t msg_id, const nlohmann::json& data,
                                bool handle_self_ipc) {
  return std::make_shared<ipc::IpcPacket>(ipc::GetIpcContext().own_type, to, msg_id, data, handle_self_ipc);
}

void IpcInit(ipc::ClientType own_type) {
  ipc::IpcContext& ctx = ipc::GetIpcContext();
  // Only the first call in the process runs, even when a later call names another type.
  std::call_once(ctx.init_once, [&] {
    if (ctx.stopped) return;  // no restart after IpcUninit
    ctx.own_type = own_type;
    ctx.stopped = false;
    ctx.receiver = std::make_unique<ipc::IpcReceiver>();
    ctx.receiver->Start();
    // Taken after the socket is bound, so that a peer who sees it can send at once.
    ctx.presence = kits::ipc::Presence::Hold(ipc::PresenceName(own_type), base::IsProcessElevated());
  });
}

void IpcUninit() {
  ipc::IpcContext& ctx = ipc::GetIpcContext();
  std::call_once(ctx.uninit_once, [&] {
    // Set first, so IpcSend refuses from here on and Run leaves at its next check.
    ctx.stopped = true;
    if (ctx.receiver) {
      ctx.receiver->Wake();
      std::future<void>& task = ctx.receiver->task();
      // When the task outlives kTaskWait, the assistant type exits at once with status 0 and skips
      // the rest of this shutdown; other types reach the reset, which waits for the task without
      // limit.
      if (task.valid() && task.wait_for(ipc::kTaskWait) != std::future_status::ready &&
          ctx.own_type == ipc::kAssistant) {
        _exit(0);
      }
      ctx.receiver.reset();
    }
    ctx.presence.reset();
    ctx.threads.WaitIdle(ipc::kHandlerWait);
    ctx.monitor->SaveSendStats();
    ctx.monitor->SaveRecvStats();
  });
}

bool IpcSend(const ipc::IpcPacketPtr& packet, std::optional<bool> global) {
  if (!packet) return false;
  const std::string name = ClientTypeName(packet->to);
  if (name == "UNKNOWN") return false;
  ipc::IpcContext& ctx = ipc::GetIpcContext();
  if (ctx.stopped) return false;
  // Without a flag, the first probe asks the Global namespace. Unprobed types get true and go
  // Global; a probed type seen there goes Global, else Local, which the next line then probes.
  const bool use_global = global ? *global : ipc::PeerListening(packet->to, true);
  if (!ipc::PeerListening(packet->to, use_global)) return false;
  packet->send_time_us = ipc::NowMicros();
  std::string text;
  try {
    text = ipc::PacketWireText(*packet);
  } catch (const std::exception&) {
    return false;  // a string that is not UTF-8: nothing is sent
  }
  const bool sent = kits::ipc::Send(name, use_global, text);
  // Only attempts that reach the transport are counted; earlier refusals leave no statistics.
  ctx.monitor->CountSend({packet->from, packet->to, packet->msg_id}, sent);
  return sent;
}
