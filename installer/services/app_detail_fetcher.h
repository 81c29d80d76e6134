// The app-detail service: the name, icon and type of the app a calling product installs
// ("/pc_rjf_client/devav_get_app_detail", always on the production host).
//
// GetAppDetail looks first in a process-wide memory cache (never emptied), then asks the
// service once (main HTTP client, no retry). A reply that answers with a readable detail of the
// package at data.apps.<package> fills the memory cache and the package's row
// "kestrim.{}.fetcher.cache.app_detail" of the "configs" table in "Configs.db"; a reply without
// one falls back to that row; a failed request (status above 399, a transport error, an empty
// body) gives nothing, row or not. The reply is read with bounded nesting and bounded size.
//
// Any thread: the cache's lock is held only for the look-up and the insertion, never during
// the request or the database work. `cancel` ends the request early (a caller's time bound).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http_response.h"
#include "common/data/app_detail.h"
#include "sysinfo/env/env_info.h"

inline constexpr char kAppDetailPath[] = "/pc_rjf_client/devav_get_app_detail";
inline constexpr std::size_t kMaxAppDetailReplyBytes = base::kMaxReplyBytes;  // the client stops there too

// What a test may replace.
struct AppDetailHooks {
  std::function<EnvInfo()> env_info;  // empty: BuildEnvInfo
  const std::atomic<bool>* cancel = nullptr;
};

// The "configs" key of a package's detail.
std::string AppDetailCacheKey(std::string_view pkg_name);

// {"env_info": ..., "pkg_name": ...}, compact, keys in byte order.
std::string BuildAppDetailRequest(std::string_view pkg_name, const EnvInfo& env_info);

std::optional<data::AppDetail> GetAppDetail(const std::string& pkg_name, const AppDetailHooks& hooks = {});
