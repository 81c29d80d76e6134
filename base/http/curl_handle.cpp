#include "base/http/curl_handle.h"

#include <chrono>

#include "base/log/logger.h"

namespace base::http_detail {
namespace {

void LogBundleFailure(const std::string& path) { WriteLogLine("cannot load the CA bundle {}", path); }

}  // namespace

struct Transfer::Watch {
  CURL* handle = nullptr;
  const std::atomic<bool>* cancel;
  std::chrono::milliseconds stalled;
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool timed_out = false;
};

int Transfer::OnProgress(void* watch, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<Watch*>(watch);
  if (w->cancel != nullptr && w->cancel->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // Until the connection stands (TLS included) the connect time-out rules, not this one.
  curl_off_t connected = 0;
  curl_easy_getinfo(w->handle, CURLINFO_PRETRANSFER_TIME_T, &connected);
  if (connected == 0 || dlnow + ulnow != w->moved) {
    w->moved = dlnow + ulnow;
    w->last_move = now;
  } else if (w->stalled.count() > 0 && now - w->last_move >= w->stalled) {
    w->timed_out = true;
    return 1;
  }
  return 0;
}

Transfer::Transfer(const std::string& url, const TransferOptions& options)
    : watch_(new Watch{nullptr, options.cancel, options.limits.stalled}) {
  InitHttp();
  handle_.reset(curl_easy_init());
  CURL* c = handle_.get();
  if (c == nullptr) return;
  watch_->handle = c;
  kits::curl::ApplySecureDefaults(c, url, {options.limits.connect, options.follow_redirects, LogBundleFailure});
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, watch_.get());
}

Transfer::~Transfer() = default;

CURLcode Transfer::Perform() {
  watch_->last_move = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(handle_.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch_->timed_out) rc = CURLE_OPERATION_TIMEDOUT;
  return rc;
}

std::int32_t Transfer::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::int32_t>(code);
}

}  // namespace base::http_detail
