// The client-update request: which components make up the product for the installer's channel.
//
// The request is posted through the main HTTP client up to 15 times, 2 s apart, then once
// through the second client. The reply must carry "code" 0 and a non-empty component list.
// Every failure gives nothing, with the reason in the configuration's error_code and detail
// codes: 104 the request could not be serialised, 1 the service could not be reached (detail
// codes 0 and 1: the main client's status and error, 2 and 3: the second client's), 6 the
// reply was refused. A request cut by its caller (ClientUpdateHooks::cancel) gives nothing and
// records nothing: the caller's stop decides the result. The cut reaches the environment record
// too, between its probes, before anything is posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/process/retry.h"
#include "common/data/client_update_info.h"
#include "sysinfo/env/env_info.h"

struct ClientUpdateRequest {
  std::string guid;
  std::int32_t scene = 2;
  std::uint32_t supply_channel = 0;
  std::int32_t oem_type = 0;
  EnvInfo env_info;
};
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

inline constexpr char kClientUpdatePath[] = "/v3/devav_client_update";
inline constexpr int kClientUpdateAttempts = 15;
inline constexpr int kClientUpdateIntervalMs = 2000;

// What a test may replace, and what cuts the request.
struct ClientUpdateHooks {
  base::SleepUntil sleep_until;  // the pause between attempts; empty: a real sleep
  // The environment record, its probes asking `stopped` before and between them; nothing once
  // it said yes. Empty: BuildEnvInfo.
  std::function<std::optional<EnvInfo>(const std::function<bool()>& stopped)> env_info;
  // Set from any thread: the transfer under way is cut and no further attempt is made, by
  // either client (nothing, with nothing recorded). The pause between attempts must end on
  // it too: the default sleep looks at it every kCutPollMs.
  const std::atomic<bool>* cancel = nullptr;
};
inline constexpr int kCutPollMs = 20;

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo();
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const ClientUpdateHooks& hooks);
