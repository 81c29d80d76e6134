/*
 * Turns an installer state, product id and optional window handle into one IPC packet whose data
 * is the record's compact JSON text, then sends it twice, once with each value of IpcSend's second
 * argument.
 */
#include "installer/services/installer_state.h"

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/packet.h"
#include "base/log/logger.h"
#include "installer/flow/install_state.h"

void to_json(nlohmann::json& j, const InstallerStateMessage& message) {
  j = nlohmann::json::object();
  j["state"] = message.state;
  j["product_id"] = message.product_id;
  // An unset hwnd leaves the key out rather than writing null.
  if (message.hwnd) j["hwnd"] = *message.hwnd;
}

nlohmann::json InstallerStatePacketData(const InstallerStateMessage& message) {
  return nlohmann::json(ipc::CompactJson(nlohmann::json(message)));
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  base::WriteLogLine("send state:{}", state);
  nlohmann::json data;
  try {
    data = InstallerStatePacketData({state, product_id, hwnd});
  } catch (const nlohmann::json::exception& e) {
    // A product id that is not UTF-8 cannot be written.
    base::WriteLogLine("state not sent: {}", e.what());
    return;
  }
  auto packet = MakeIpcPacket(ipc::kRuzidEzo, ipc::kMsgInstallerState, data, true);
  if (!IpcSend(packet, true)) base::WriteLogLine("send ipc to pcrjfsdk failed. is uac mode:true");
  // The second send runs whatever the first returned; neither failure stops the other or reaches
  // the caller.
  if (!IpcSend(packet, false)) base::WriteLogLine("send ipc to pcrjfsdk uac failed.is uac mode:false");
}
