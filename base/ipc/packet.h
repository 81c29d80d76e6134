// The IPC packet: sender, target and message number, a free JSON body and optional fields, with
// its JSON form and its wire text (compact JSON, keys sorted, then one NUL byte).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/ipc/client_type.h"

namespace ipc {

struct IpcPacket {
  ClientType from = 0;
  ClientType to = 0;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id = 0;
  std::optional<uint64_t> to_process_id = 0;
  std::optional<std::string> response_channel;

  // An empty packet, as the receiver decodes into.
  IpcPacket() = default;
  // A packet to send: elevation, send time, a new unique id and the own process id filled in.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, const nlohmann::json& data, bool handle_self_ipc);
};

using IpcPacketPtr = std::shared_ptr<IpcPacket>;

void to_json(nlohmann::json& j, const IpcPacket& packet);
// Throws nlohmann::json::exception on a missing key, a wrong type or a number out of range.
void from_json(const nlohmann::json& j, IpcPacket& packet);

// Compact JSON, non-ASCII left as UTF-8, plus one NUL. Throws nlohmann::json::exception when a
// string is not valid UTF-8.
std::string PacketWireText(const IpcPacket& packet);

// Decodes the text up to the first NUL; throws nlohmann::json::exception.
IpcPacket DecodeWireText(std::string_view bytes);

// Compact JSON of any value, as on the wire (without the NUL).
std::string CompactJson(const nlohmann::json& value);

// Range-checked numbers: a boolean, a fraction or a value outside the type is an error
// (nlohmann::json::type_error), never a silent conversion.
int32_t JsonToInt32(const nlohmann::json& value, const char* key);
int64_t JsonToInt64(const nlohmann::json& value, const char* key);
uint64_t JsonToUint64(const nlohmann::json& value, const char* key);

}  // namespace ipc
