// One analytics event on its way to the collector: its code, final parameters, upload packet
// and the uploader that carries it. Always held through shared handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vantor_sdk/src/report/uploader/vantor_uploader.h"
#include "vantor_sdk/src/report/vantor_config.h"

class VantorRequest : public std::enable_shared_from_this<VantorRequest> {
 public:
  // Packet encoding attempts.
  static constexpr int kBuildAttempts = 3;

  VantorRequest(const std::string& event_code, const Vantor::ParamMap& params);

  // (Re)encodes the packet from the event code and params; empty after three failed attempts.
  void BuildPacket();
  // One upload attempt (network thread): posts the outcome to the transport manager.
  void Run();
  // Judges the collector's reply: true when the event counts as delivered.
  bool HandleResponse(const std::string& reply);

  int64_t id = 0;          // row id in the event store; 0 when not stored
  int64_t event_time = 0;  // ms since 1970 UTC
  std::atomic<uint32_t> report_count{0};
  int32_t priority = 0;    // a Vantor::RequestPriority value
  std::string event_code;
  std::string packet;
  Vantor::ParamMap params;
  std::shared_ptr<Vantor::VantorUploader> uploader;
};

std::shared_ptr<VantorRequest> MakeVantorRequest(const std::string& event_code, const Vantor::ParamMap& params);

namespace Vantor {
// The packet encoder the requests use; tests replace it to make encoding fail.
using PacketEncoder = bool (*)(const std::string& event_code, const ParamMap& params, std::string& out);
void SetPacketEncoderForTest(PacketEncoder encoder);
}  // namespace Vantor
