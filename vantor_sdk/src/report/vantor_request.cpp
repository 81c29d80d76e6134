/*
 * Builds each request's upload packet at construction. Each Run makes one upload attempt and posts
 * success or failure to the transport manager. The encoder is an atomic function pointer, so tests
 * can swap it to force encoding failures.
 */
#include "vantor_sdk/src/report/vantor_request.h"

#include <atomic>

#include "vantor_sdk/src/report/packet/upload_packet.h"
#include "vantor_sdk/src/report/packet/upload_reply.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/utils/settings.h"

namespace Vantor {
namespace {
std::atomic<PacketEncoder> g_encoder{&EncodeUploadPacket};
}
// A null encoder restores the default one.
void SetPacketEncoderForTest(PacketEncoder encoder) { g_encoder = encoder ? encoder : &EncodeUploadPacket; }
}  // namespace Vantor

VantorRequest::VantorRequest(const std::string& code, const Vantor::ParamMap& parameters)
    : event_code(code), params(parameters) {
  // The uploader is chosen once, at construction, from the configuration in force at that moment.
  if (Vantor::ConfigInForce().uploader_type == 1) {
    uploader = std::make_shared<Vantor::TcpUploader>();
  } else {
    uploader = std::make_shared<Vantor::HttpUploader>();
  }
  BuildPacket();
}

std::shared_ptr<VantorRequest> MakeVantorRequest(const std::string& event_code, const Vantor::ParamMap& params) {
  return std::make_shared<VantorRequest>(event_code, params);
}

void VantorRequest::BuildPacket() {
  // Loaded once, so every attempt uses the same encoder.
  const Vantor::PacketEncoder encode = Vantor::g_encoder.load();
  for (int attempt = 0; attempt < kBuildAttempts; ++attempt) {
    if (encode(event_code, params, packet)) return;
  }
  // Drops whatever a failed attempt left, so an empty packet marks an event that could not be
  // encoded.
  packet.clear();
}

void VantorRequest::Run() {
  auto self = shared_from_this();
  // Counted before any check, so attempts with an empty packet or a failed upload are included.
  report_count.fetch_add(1);
  if (packet.empty()) {
    Vantor::utils::LogRequest("Run_Request: [valid]", self);
    TransportMgr::Instance().PostRequestFailed(self);
    return;
  }
  Vantor::utils::LogRequest("Run_Request", self);
  std::string reply;
  // Host and port are read on each attempt, from the settings with the built-in values as default.
  if (!uploader->Upload(Vantor::utils::CollectorHost(), Vantor::utils::CollectorPort(), packet, reply)) {
    Vantor::utils::LogRequest("DoRequest_Failed", self);
    TransportMgr::Instance().PostRequestFailed(self);
    return;
  }
  if (HandleResponse(reply)) {
    TransportMgr::Instance().PostRequestSucceed(self);
  } else {
    TransportMgr::Instance().PostRequestFailed(self);
  }
}

bool VantorRequest::HandleResponse(const std::string& reply) {
  auto self = shared_from_this();
  // Only a decoded reply whose result is kUploadRefused counts as a failure. An empty reply or one
  // that cannot be decoded counts as delivered.
  if (reply.empty()) {
    Vantor::utils::LogRequest("Reponse_Empty_As_Success", self);
    return true;
  }
  Vantor::SocketResponsePackage* socket_reply =
      Vantor::DecodeUploadReply(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int64_t>(reply.size()));
  Vantor::ResponsePackage* response = socket_reply ? Vantor::DecodeResponsePackage(socket_reply->body) : nullptr;
  Vantor::FreeSocketResponsePackage(socket_reply);
  if (response == nullptr) {
    Vantor::utils::LogRequest("Reponse_Parse_Failed_As_Success", self);
    return true;
  }
  const bool accepted = response->result != Vantor::kUploadRefused;
  Vantor::FreeResponsePackage(response);
  return accepted;
}
