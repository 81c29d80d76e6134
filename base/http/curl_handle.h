// What every libcurl transfer of both clients has in common (internal to base/http).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http_setup.h"
#include "kits/curl/curl_setup.h"

namespace base::http_detail {

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct TransferOptions {
  TransferLimits limits;
  bool follow_redirects = false;
  const std::atomic<bool>* cancel = nullptr;  // set from any thread to abort the transfer
};

// An easy handle with the secure defaults of every transfer (kits/curl: http and https only,
// verified TLS with the extra bundle, no proxy, the connect time-out, the redirect rule) and,
// through the progress callback, cancellation and the abort of a transfer that moved no byte for
// the stalled time.
class Transfer {
 public:
  Transfer(const std::string& url, const TransferOptions& options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURL* get() const { return handle_.get(); }
  // curl_easy_perform; a stalled transfer ends with CURLE_OPERATION_TIMEDOUT, a cancelled one
  // with CURLE_ABORTED_BY_CALLBACK.
  CURLcode Perform();
  std::int32_t ResponseCode() const;

 private:
  struct Watch;
  static int OnProgress(void* watch, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  std::unique_ptr<Watch> watch_;
  CurlPtr handle_;
};

}  // namespace base::http_detail
