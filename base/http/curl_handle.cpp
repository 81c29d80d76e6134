#include "base/http/curl_handle.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <chrono>
#include <mutex>
#include <set>

#include "base/log/logger.h"
#include "platform/settings.h"

namespace base::http_detail {
namespace {

// Adds the extra CA bundle to the store that libcurl filled from the system.
CURLcode AddExtraBundle(CURL*, void* ssl_ctx, void* bundle) {
  const auto* path = static_cast<const std::string*>(bundle);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, path->c_str()) != 1) {
    WriteLogLine("cannot load the CA bundle {}", *path);
  }
  return CURLE_OK;
}

// The bundle path of KESTRIM_CA_BUNDLE, kept for the life of the process because libcurl holds
// the pointer for its callback.
const std::string* ExtraBundle() {
  std::string path = platform::Setting("CA_BUNDLE", "");
  if (path.empty()) return nullptr;
  static std::mutex mutex;
  static std::set<std::string>* paths = new std::set<std::string>;
  std::lock_guard lock(mutex);
  return &*paths->insert(std::move(path)).first;
}

}  // namespace

bool IsHttpsUrl(const std::string& url) { return strncasecmp(url.c_str(), "https:", 6) == 0; }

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
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const std::string* bundle = ExtraBundle()) {
    // The store gets certificates added, so it must not be one shared through libcurl's cache.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraBundle);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(bundle));
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, watch_.get());
  if (options.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, IsHttpsUrl(url) ? "https" : "http,https");
  }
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
