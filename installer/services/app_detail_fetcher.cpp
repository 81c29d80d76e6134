/*
 * Fetches and caches a package's app detail. GetAppDetail checks the process-wide map first, then
 * posts the request. A readable reply stores the detail both in the map and in the configs
 * database. An unreadable reply falls back to the stored row, and a failed request returns
 * nothing.
 */
#include "installer/services/app_detail_fetcher.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/http/curl_requests.h"
#include "base/paths/product_paths.h"
#include "common/data/service_host.h"
#include "installer/db/config_table.h"
#include "kits/jsonio/bounded_parse.h"
#include "kits/jsonio/json_walk.h"
#include "sysinfo/env/env_info_builder.h"

namespace {

using nlohmann::json;

struct AppDetailCache {
  std::mutex mutex;
  std::unordered_map<std::string, data::AppDetail> details;
};

AppDetailCache& Cache() {
  // A function-local static, so its construction is thread-safe and it lives for the rest of the
  // process.
  static AppDetailCache cache;
  return cache;
}

// The detail of the package in a reply; nothing when the reply holds none that reads.
std::optional<data::AppDetail> ReadReply(const std::string& body, const std::string& pkg_name) {
  // The size bound is checked before parsing, so an oversized body never reaches the parser.
  if (body.size() > kMaxAppDetailReplyBytes) return std::nullopt;
  try {
    const json reply = jsonio::ParseBounded(body);
    const json& apps = jsonio::MemberOrNull(jsonio::MemberOrNull(reply, "data"), "apps");
    // Any exception thrown while parsing, walking or converting gives nothing.
    return jsonio::MemberOrNull(apps, pkg_name).get<data::AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<data::AppDetail> ReadRow(const ConfigRow& row) {
  try {
    return jsonio::ParseBounded(row.value).get<data::AppDetail>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string AppDetailCacheKey(std::string_view pkg_name) {
  return fmt::format("kestrim.{}.fetcher.cache.app_detail", pkg_name);
}

std::string BuildAppDetailRequest(std::string_view pkg_name, const EnvInfo& env_info) {
  json request = json::object();
  request["env_info"] = env_info;
  request["pkg_name"] = std::string(pkg_name);
  return request.dump();
}

std::optional<data::AppDetail> GetAppDetail(const std::string& pkg_name, const AppDetailHooks& hooks) {
  AppDetailCache& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    // Returns a copy. The lock is released before the request, so two threads missing the same
    // package may both ask, and the later insertion wins.
    if (auto it = cache.details.find(pkg_name); it != cache.details.end()) return it->second;
  }
  std::string body;
  try {
    // Building the environment record or serialising the request may throw; that gives nothing,
    // and no request is sent.
    body = BuildAppDetailRequest(pkg_name, hooks.env_info ? hooks.env_info() : BuildEnvInfo());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const base::HttpResponse response =
      base::CurlPostWithBusinessId(data::ProductionServiceUrl(kAppDetailPath), body, hooks.cancel);
  // A failed request returns before the database is opened, so a stored row is not consulted.
  if (response.Failed() || response.body.empty()) return std::nullopt;

  std::optional<data::AppDetail> detail = ReadReply(response.body, pkg_name);
  config_table::ConfigTable table(
      base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, true) / "Configs.db");
  const std::string key = AppDetailCacheKey(pkg_name);
  if (detail) {
    table.Set({key, json(*detail).dump(), false, ""});
    std::lock_guard lock(cache.mutex);
    cache.details[pkg_name] = *detail;
    return detail;
  }
  const std::optional<ConfigRow> row = table.Get(key);
  // A row whose value no longer parses gives nothing too.
  return row ? ReadRow(*row) : std::nullopt;
}
