/*
 * Builds and posts recall requests. BuildRecallRequest wraps the command, the business id and the
 * caller's list filter into one JSON body with a fresh request id and the device id.
 * FetchRjfRecall sends that body with JSON and business-id headers to the recall path on the
 * current service host, then walks the reply down to the first queue entry's first item.
 */
#include "common/data/rjf_recall_fetcher.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "base/http/curl_handle.h"
#include "base/http/curl_requests.h"
#include "base/log/logger.h"
#include "base/system/guid.h"
#include "common/data/service_host.h"
#include "kits/jsonio/bounded_parse.h"
#include "kits/jsonio/json_walk.h"
#include "report/installer_events.h"

namespace data {
using nlohmann::json;
using jsonio::FirstOrNull;
using jsonio::MemberOrNull;
using kits::curl::Curl;

std::string BuildRecallRequest(std::string_view cmd, std::string_view bid, const json& list_filter) {
  json request = json::object();
  request["condition"]["bid"] = std::string(bid);
  request["condition"]["listS"] = list_filter;
  request["reqHead"]["cmd"] = std::string(cmd);
  request["reqHead"]["requestId"] = base::NewGuidString();
  request["reqHead"]["expSceneIds"] = kRecallExpSceneIds;
  request["reqHead"]["userInfo"]["guid"] = kestrim_report::VantorDeviceId();
  return request.dump();
}

std::optional<json> FetchRjfRecall(std::string_view cmd, std::string_view bid, const json& list_filter) {
  const std::string body = BuildRecallRequest(cmd, bid, list_filter);
  curl_slist* list = Curl().curl_slist_append(nullptr, "Content-Type: application/json");
  list = Curl().curl_slist_append(list, ("Content-Length: " + std::to_string(body.size())).c_str());
  list = Curl().curl_slist_append(list, ("Rud-Access-Businessid: " + std::string(bid)).c_str());
  base::http_detail::SlistPtr headers(list);
  const base::HttpResponse response = base::CurlPost(ServiceUrl(kRecallPath), headers.get(), body);
  // A reply with an empty body is treated like a transport or HTTP failure, so callers never see a
  // parse error for it; only the codes are logged.
  if (response.Failed() || response.body.empty()) {
    base::WriteLogLine("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return std::nullopt;
  }
  try {
    // The size check sits inside the try, so an oversized body is rejected before any parsing and
    // is logged through the same "json parse fail" line.
    if (response.body.size() > kMaxRecallReplyBytes) throw std::length_error("reply too large");
    const json reply = jsonio::ParseBounded(response.body);
    return MemberOrNull(FirstOrNull(MemberOrNull(FirstOrNull(MemberOrNull(reply, "queue")), "items")), "fieldS");
  } catch (const std::exception& e) {
    base::WriteLogLine("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace data
