// The installer-state message (IPC 80005 to client type 20001 "RuzidEzo") as the boxes send it:
// {"product_id": ..., "state": ...} serialised compactly and carried as one JSON string in the
// packet's "data"; sent in the global namespace, then in the local one, results ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dialog {

// The compact JSON text of the message; "hwnd" only when given.
std::string InstallerStateText(const std::string& state, const std::string& product_id,
                               std::optional<int32_t> hwnd = std::nullopt);

// Sends the message twice (global, then local) without log lines.
void SendInstallerStateQuietly(const std::string& state, const std::string& product_id);

// The send: (to, msg_id, data text carried as a JSON string, handle_self_ipc, global); by
// default the IPC layer (an empty transport restores it).
using InstallerStateTransport =
    std::function<bool(int to, int msg_id, const std::string& data, bool handle_self_ipc, bool global)>;
void SetInstallerStateTransport(InstallerStateTransport transport);

}  // namespace dialog
