/*
 * Entry point for reporting: InitSDK puts the configuration in force and starts the transport
 * manager. Report stamps each event through PrepareParams, builds a VantorRequest and queues it
 * with that manager. Common parameters and getters live in namespace-level globals that Report
 * reads without a lock.
 */
#include "vantor_sdk/src/report/vantor_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/system/guid.h"
#include "base/system/module.h"
#include "sysinfo/machine_id.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/utils/ini_cache.h"
#include "vantor_sdk/src/report/utils/log/log.h"
#include "vantor_sdk/src/report/utils/vantorutils.h"
#include "vantor_sdk/src/report/vantor_request.h"

namespace {

// Namespace scope: created during static initialisation, as the client's maps are meant to be.
std::map<std::string, std::string> g_common_params;
VantorClient::ParamGetters g_getters;
// Process-wide sequence that starts at 0; fetch_add gives concurrent reports distinct numbers.
std::atomic<int64_t> g_seq{0};

}  // namespace

void VantorClient::InitSDK(const VantorConfig& config) {
  // Works on a copy, because debug mode swaps in kDebugAppKey without touching the caller's
  // record.
  VantorConfig next = config;
  if (next.debug) {
    next.app_key = kDebugAppKey;
    Vantor::InstallDebugLogSink();
  } else {
    // Quiet for the rest of the process: no debug log, no writer thread.
    Vantor::SetDebugLogSink({});
  }
  // Runs before the two ini-path calls and the transport manager start, so the adjusted record is
  // already in force when they run.
  Vantor::SetConfigInForce(next);
  Vantor::LogIdIniPath();
  Vantor::SeqTimeIniPath();
  TransportMgr::Instance().Start();
  if (Vantor::DebugLogActive()) {
    Vantor::DebugLog(Vantor::kLogInfo, std::string("sdk init debug:") + (next.debug ? "true" : "false") +
                                           ", db path:" + next.db_path);
  }
}

void VantorClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void VantorClient::set_common_params(const std::map<std::string, std::string>& params) {
  // Merges rather than replaces: a key given again takes the newest value, and earlier keys stay.
  for (const auto& [key, value] : params) g_common_params[key] = Vantor::utils::EnsureUtf8(value);
  // A caller-supplied "A3" is kept in the common map. PrepareParams still overwrites "A3" with the
  // device id unless a getter sets it.
  if (!g_common_params.contains("A3")) g_common_params["A3"] = VantorDeviceId();
  if (Vantor::DebugLogActive()) Vantor::DebugLog(Vantor::kLogInfo, "Live Debug Device Id: " + g_common_params["A3"]);
}

void VantorClient::set_common_param_getters(const ParamGetters& getters) { g_getters = getters; }

const VantorConfig& VantorClient::config() { return Vantor::ConfigInForce(); }
const std::map<std::string, std::string>& VantorClient::common_params() { return g_common_params; }
const VantorClient::ParamGetters& VantorClient::common_param_getters() { return g_getters; }

const std::string& VantorClient::VantorDeviceId() {
  InitDeviceIdOnce();
  return DeviceIdText();
}

std::map<std::string, std::string> VantorClient::PrepareParams(const std::string& event_code,
                                                               const std::map<std::string, std::string>& params,
                                                               long long event_time) {
  // Builds the map in layers, each overwriting the last: the caller's params, then the common
  // params, then the fixed keys below, then the getters. A getter can therefore override any key,
  // even "seq", while a caller's value for a fixed key is always replaced.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : params) out[key] = Vantor::utils::EnsureUtf8(value);
  for (const auto& [key, value] : g_common_params) out[key] = value;
  const std::string time = std::to_string(event_time);
  out["event_time"] = time;
  out["event_code"] = event_code;
  out["seq"] = std::to_string(g_seq.fetch_add(1));
  out["log_version"] = "1.1.2.3";
  out["log_id"] = base::NewGuidString();
  out["report_count"] = "0";
  out["platform"] = "win";
  out["A3"] = VantorDeviceId();
  out["A34"] = time;
  out["A99"] = "Y";
  out["A100"] = Vantor::NextLogId();
  // Copies "A3" after it was set above, so both keys carry the device id.
  out["A50"] = out["A3"];
  out["A67"] = base::GetModuleFileNameOnly();
  out["A88"] = Vantor::ReadSeqTime();
  for (const auto& [key, getter] : g_getters) out[key] = Vantor::utils::EnsureUtf8(getter());
  return out;
}

void VantorClient::Report(const std::string& event_code, const std::map<std::string, std::string>& params,
                          Vantor::RequestPriority priority) {
  // Milliseconds since the epoch; the same value goes into the parameters and into
  // request->event_time.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::shared_ptr<VantorRequest> request = MakeVantorRequest(event_code, PrepareParams(event_code, params, now));
  // Encoding that failed kBuildAttempts times leaves an empty packet; such an event is logged and
  // dropped, not queued.
  if (request && !request->packet.empty()) {
    request->priority = priority;
    request->event_time = now;
    TransportMgr::Instance().AddPendingRequest(std::move(request));
    return;
  }
  Vantor::DebugLog(Vantor::kLogError, "MakeVantorRequest FAILED. event_code: " + event_code);
}
