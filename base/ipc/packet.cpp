/*
 * Builds outgoing packets stamped with the own elevation, the time, a new unique id and the pid,
 * and converts packets to and from JSON. Decoding resets to defaults, takes each integer field
 * only when it is an exact integer of its type, and takes each optional field only when present.
 * The wire text is the compact JSON followed by one NUL, and decoding reads up to the first NUL.
 */
#include "base/ipc/packet.h"

#include <unistd.h>

#include "base/ipc/clock.h"
#include "base/system/guid.h"
#include "base/system/module.h"
#include "kits/jsonio/json_number.h"
#include "kits/jsonio/bounded_parse.h"

namespace ipc {
using nlohmann::json;

namespace {

// Queried once per process and cached, so every packet built reports the same elevation.
bool OwnElevation() {
  static const bool elevated = base::IsProcessElevated();
  return elevated;
}

// Packet fields come from any local peer: a number is taken only when it is exactly an integer
// of the field's type; anything else (a fraction, a value outside the type, true/false) makes
// the packet invalid rather than addressing another client, message or process.
constexpr jsonio::NumberPolicy kPacketNumber{jsonio::Fractions::kRefuse, jsonio::Overflow::kRefuse,
                                             jsonio::Booleans::kRefuse};

}  // namespace

int32_t JsonToInt32(const json& value, const char* key) {
  return jsonio::IntegerOrThrow<int32_t>(value, kPacketNumber, key);
}
int64_t JsonToInt64(const json& value, const char* key) {
  return jsonio::IntegerOrThrow<int64_t>(value, kPacketNumber, key);
}
uint64_t JsonToUint64(const json& value, const char* key) {
  return jsonio::IntegerOrThrow<uint64_t>(value, kPacketNumber, key);
}

// A to_process_id of 0 lets any process of the target type accept the packet; IpcSend stamps
// send_time_us again just before sending.
IpcPacket::IpcPacket(ClientType from_type, ClientType to_type, int32_t msg, const json& body, bool handle_self)
    : from(from_type),
      to(to_type),
      msg_id(msg),
      data(body),
      uac(OwnElevation()),
      handle_self_ipc(handle_self),
      send_time_us(NowMicros()),
      unique_id(base::NewGuidString()),
      from_process_id(static_cast<uint64_t>(getpid())),
      to_process_id(0) {}

void to_json(json& j, const IpcPacket& p) {
  j = json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  // Optional fields are written only when set; a packet built by the constructor sets every one
  // except response_channel.
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

void from_json(const json& j, IpcPacket& p) {
  // Resetting first gives missing keys the defaults (uac true, handle_self_ipc false, pids 0)
  // rather than earlier contents of p.
  p = IpcPacket();
  p.from = JsonToInt32(j.at("from"), "from");
  p.to = JsonToInt32(j.at("to"), "to");
  p.msg_id = JsonToInt32(j.at("msg_id"), "msg_id");
  p.data = j.at("data");
  // get<bool> throws type_error on a non-boolean, so "uac": 1 makes the packet invalid.
  if (j.contains("uac")) p.uac = j["uac"].get<bool>();
  if (j.contains("handle_self_ipc")) p.handle_self_ipc = j["handle_self_ipc"].get<bool>();
  if (j.contains("send_time_us")) p.send_time_us = JsonToUint64(j["send_time_us"], "send_time_us");
  if (j.contains("unique_id")) p.unique_id = j["unique_id"].get<std::string>();
  if (j.contains("from_process_id")) p.from_process_id = JsonToUint64(j["from_process_id"], "from_process_id");
  if (j.contains("to_process_id")) p.to_process_id = JsonToUint64(j["to_process_id"], "to_process_id");
  if (j.contains("response_channel")) p.response_channel = j["response_channel"].get<std::string>();
}

// An indent of -1 gives compact text; the strict handler throws on invalid UTF-8 instead of
// replacing the bytes.
std::string CompactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

std::string PacketWireText(const IpcPacket& packet) {
  std::string text = CompactJson(json(packet));
  text.push_back('\0');
  return text;
}

IpcPacket DecodeWireText(std::string_view bytes) {
  // With no NUL, find gives npos and the whole input is parsed.
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  return jsonio::ParseBounded(text).get<IpcPacket>();
}

}  // namespace ipc
