/*
 * Assembles the client-update request, posts it with cancellable retries, then validates the
 * reply. RequestClientUpdateInfo builds the environment record under the caller's cancel flag and
 * serialises the request. It retries the main client, falls back once to the second client, and
 * records each failure through GlobalConfig::RecordResult. The cancel flag is checked after every
 * stage, so a cut run returns nothing without recording anything.
 */
#include "installer/services/client_update_fetcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/curl_requests.h"
#include "base/http/http_client.h"
#include "base/log/logger.h"
#include "common/data/service_host.h"
#include "installer/global_config.h"
#include "sysinfo/env/device_ids.h"
#include "sysinfo/env/env_info_builder.h"
#include "kits/jsonio/bounded_parse.h"

namespace {

bool Usable(const base::HttpResponse& response) { return !response.Failed() && !response.body.empty(); }

// A null flag never cuts, so callers without hooks run to completion.
bool Cut(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// A real pause that ends once the request is cut.
void SleepUnlessCut(std::chrono::steady_clock::time_point until, const std::atomic<bool>* cancel) {
  // Sleeps in slices of at most kCutPollMs: a 2000 ms pause is up to 100 sleeps of 20 ms, and a
  // cut ends it within one slice.
  for (auto now = std::chrono::steady_clock::now(); now < until && !Cut(cancel); now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                              std::chrono::milliseconds(kCutPollMs)));
  }
}

}  // namespace

void to_json(nlohmann::json& j, const ClientUpdateRequest& request) {
  j = nlohmann::json::object();
  j["guid"] = request.guid;
  j["scene"] = request.scene;
  j["supply_channel"] = request.supply_channel;
  j["oem_type"] = request.oem_type;
  j["env_info"] = request.env_info;
}

// Forwards with empty hooks: real sleeps, BuildEnvInfo and no cancel flag.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() { return RequestClientUpdateInfo({}); }

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const ClientUpdateHooks& hooks) {
  GlobalConfig& config = GetGlobalConfig();

  ClientUpdateRequest request;
  const std::atomic<bool>* cancel = hooks.cancel;
  const std::function<bool()> stopped = [cancel] { return Cut(cancel); };
  std::optional<EnvInfo> env_info = hooks.env_info ? hooks.env_info(stopped) : BuildEnvInfo(stopped);
  if (!env_info || Cut(cancel)) {
    base::WriteLogLine("client update request cut: the install task was asked to stop");
    return std::nullopt;
  }
  request.env_info = std::move(*env_info);
  request.guid = GetDeviceGuid();
  request.supply_channel = static_cast<std::uint32_t>(config.install_config.channel_id.value_or(0));
  std::string body;
  try {
    body = nlohmann::json(request).dump();
  } catch (const std::exception& e) {
    base::WriteLogLine("post data json dump fail, message: {}", e.what());
    config.RecordResult(kInstRequestNotSerialised);
    return std::nullopt;
  }

  const std::string url = data::ServiceUrl(kClientUpdatePath);
  base::HttpResponse response;
  // A cut request ends the retries as a success would; what it brought is not used.
  auto attempt = [&] {
    // The check after the post keeps a transfer that the cut aborted from being logged as a retry
    // or judged by its status.
    if (Cut(cancel)) return true;
    response = base::CurlPostWithBusinessId(url, body, cancel);
    if (Cut(cancel)) return true;
    base::WriteLogLine("retry update api, http code: {} error code: {} url: {}", response.http_code,
                       response.error_code, url);
    return Usable(response);
  };
  const base::SleepUntil sleep_until =
      hooks.sleep_until ? hooks.sleep_until
                        : [cancel](std::chrono::steady_clock::time_point until) { SleepUnlessCut(until, cancel); };
  const bool posted = base::RetryWithInterval(attempt, kClientUpdateAttempts, kClientUpdateIntervalMs, sleep_until);
  if (Cut(cancel)) {
    base::WriteLogLine("client update request cut: the install task was asked to stop");
    return std::nullopt;
  }
  if (!posted) {
    // Records the main client's last status and error before the fallback. The fallback's own
    // failure writes only detail codes 2 and 3, so these stay.
    config.RecordResult(kInstClientUpdateFailed,
                        {.detail_code_0 = response.http_code, .detail_code_1 = response.error_code});
    base::WriteLogLine("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = base::HttpPost(url, body, "", cancel);
    if (Cut(cancel)) {
      base::WriteLogLine("client update request cut: the install task was asked to stop");
      return std::nullopt;
    }
    if (!Usable(response)) {
      config.RecordResult(kInstClientUpdateFailed,
                          {.detail_code_2 = response.http_code, .detail_code_3 = response.error_code});
      base::WriteLogLine("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return std::nullopt;
    }
    // The fallback succeeded: the code goes back to 0 and detail codes 0 and 1 are cleared, while
    // codes 2 and 3 keep what they held.
    config.RecordResult(kInstSuccess, {.detail_code_0 = 0, .detail_code_1 = 0});
  }

  try {
    const nlohmann::json reply = jsonio::ParseBounded(response.body);
    const auto code = reply.find("code");
    // The code must be a JSON number equal to 0; a string "0" is refused.
    if (reply.is_object() && code != reply.end() && code->is_number() && *code == 0) {
      // at throws when "data" is absent, and the catch below records that as an invalid reply.
      auto info = reply.at("data").get<data::ClientUpdateInfo>();
      // An empty component list counts as invalid and falls through to code 6.
      if (!info.components.empty()) return info;
    }
    config.RecordResult(kInstClientUpdateInvalid);
    base::WriteLogLine("response check fail, url:{}", url);
    base::WriteLogLine("response check fail, http header:{}", response.header);
    base::WriteLogLine("response check fail, http response:{}", response.body);
    return std::nullopt;
  } catch (const std::exception& e) {
    config.RecordResult(kInstClientUpdateInvalid);
    base::WriteLogLine("json parse fail, {}", e.what());
    return std::nullopt;
  }
}
