#include "installer/services/installer_state.h"

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/packet.h"
#include "base/log/logger.h"
#include "platform/thread/mutex.h"

namespace {

platform::Mutex g_mutex;
InstallerStateTransport g_transport GUARDED_BY(g_mutex);

bool SendOverIpc(int to, int msg_id, const std::string& data, bool handle_self_ipc, bool global) {
  return IpcSend(MakeIpcPacket(to, msg_id, nlohmann::json(data), handle_self_ipc), global);
}

InstallerStateTransport Transport() {
  platform::MutexLock lock(g_mutex);
  return g_transport ? g_transport : InstallerStateTransport(SendOverIpc);
}

// Global first, then local; both always happen. The results, in that order.
std::pair<bool, bool> SendTwice(const InstallerStateMessage& message) {
  const InstallerStateTransport transport = Transport();
  const std::string text = InstallerStateText(message);
  const bool global = transport(ipc::kRuzidEzo, ipc::kMsgInstallerState, text, true, true);
  const bool local = transport(ipc::kRuzidEzo, ipc::kMsgInstallerState, text, true, false);
  return {global, local};
}

}  // namespace

void to_json(nlohmann::json& j, const InstallerStateMessage& message) {
  j = nlohmann::json::object();
  j["state"] = message.state;
  j["product_id"] = message.product_id;
  if (message.hwnd) j["hwnd"] = *message.hwnd;
}

std::string InstallerStateText(const InstallerStateMessage& message) {
  return nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json InstallerStatePacketData(const InstallerStateMessage& message) {
  return nlohmann::json(InstallerStateText(message));
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  base::WriteLogLine("send state:{}", state);
  const auto [global, local] = SendTwice({state, product_id, hwnd});
  if (!global) base::WriteLogLine("send ipc to pcrjfsdk failed. is uac mode:true");
  if (!local) base::WriteLogLine("send ipc to pcrjfsdk uac failed.is uac mode:false");
}

void SendInstallerStateQuietly(const std::string& state, const std::string& product_id) {
  SendTwice({state, product_id, std::nullopt});
}

void SetInstallerStateTransport(InstallerStateTransport transport) {
  platform::MutexLock lock(g_mutex);
  g_transport = std::move(transport);
}
