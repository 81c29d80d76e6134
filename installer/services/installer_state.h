// The installer's own state for the calling product ("RuzidEzo"): the user started the install,
// the install ended, or the user cancelled; IPC message 80005, sent in both namespaces.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct InstallerStateMessage {
  std::string state;
  std::string product_id;
  std::optional<int32_t> hwnd;
};

void to_json(nlohmann::json& j, const InstallerStateMessage& message);

// The packet as sent: "data" is the compact JSON text of the message, as one string value.
nlohmann::json InstallerStatePacketData(const InstallerStateMessage& message);

// Sends the packet in the Global namespace, then in the Local one; failures are only logged.
void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd);
