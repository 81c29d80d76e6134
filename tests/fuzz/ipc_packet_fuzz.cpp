// An IPC record as the receive task gets it: decoded into a packet, then what a handler does
// with it (the log line of its data, its compact text) and the wire text of a packet sent on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ipc/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ipc::IpcPacket packet;
  try {
    packet = ipc::DecodeWireText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // not a packet: dropped
  }
  try {
    const std::string line = fmt::format("InstallParamsChange: {}", ipc::CompactJson(packet.data));
    (void)line;
    nlohmann::json whole;
    to_json(whole, packet);
    (void)whole.dump();
    const std::string wire = ipc::PacketWireText(packet);
    (void)ipc::DecodeWireText(wire);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written: the handler's log line says so and goes on.
  }
  return 0;
}
