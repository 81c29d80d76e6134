// The installer's own state for the calling product ("RuzidEzo"): the user started the install,
// the install ended, or the user cancelled; IPC message 80005, sent in both namespaces.
//
// The one sender of the message: the window's states with log lines, the quit box's
// "cancel_install" without them, both in the same form. Any thread (the sends only read their
// arguments and use the thread-safe IPC send); the transport may be swapped by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct InstallerStateMessage {
  std::string state;
  std::string product_id;
  std::optional<int32_t> hwnd;
};

void to_json(nlohmann::json& j, const InstallerStateMessage& message);

// The compact JSON text of the message; "hwnd" only when given. The product id comes from the
// command line: bytes of it that are not UTF-8 become U+FFFD.
std::string InstallerStateText(const InstallerStateMessage& message);

// The packet as sent: "data" is the compact JSON text of the message, as one string value.
nlohmann::json InstallerStatePacketData(const InstallerStateMessage& message);

// Sends the packet in the Global namespace, then in the Local one; failures are only logged.
void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd);

// The same two sends without "hwnd" and without log lines; results ignored (the quit box).
void SendInstallerStateQuietly(const std::string& state, const std::string& product_id);

// The send: (to, msg_id, data text carried as a JSON string, handle_self_ipc, global); by
// default the IPC layer (an empty transport restores it).
using InstallerStateTransport =
    std::function<bool(int to, int msg_id, const std::string& data, bool handle_self_ipc, bool global)>;
void SetInstallerStateTransport(InstallerStateTransport transport);
