// What every libcurl transfer of both clients has in common (internal to base/http).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http_response.h"
#include "base/http/http_setup.h"
#include "kits/curl/curl_api.h"
#include "kits/curl/curl_setup.h"

namespace base::http_detail {

struct CurlCleanup {
  void operator()(CURL* h) const { kits::curl::Curl().curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
struct SlistFree {
  void operator()(curl_slist* l) const { kits::curl::Curl().curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct TransferOptions {
  TransferLimits limits;
  bool follow_redirects = false;
  const std::atomic<bool>* cancel = nullptr;  // set from any thread to abort the transfer
  // The most body bytes the transfer takes: a reply that announces more, or brings more, ends
  // the transfer with CURLE_FILESIZE_EXCEEDED.
  std::uint64_t max_body = kMaxReplyBytes;
  // Runs on an idle handle of the process, whose open connections a request to the same host
  // reuses, and gives it back afterwards (the main client only).
  bool reuse_connection = false;
};

// An easy handle with the secure defaults of every transfer (kits/curl: http and https only,
// verified TLS with the extra bundle, no proxy, the connect time-out, the redirect rule), the
// body bound and, through the progress callback, cancellation and the abort of a transfer that
// moved no byte for the stalled time.
//
// A transfer is used by one thread. Handles kept for reuse are handed out one thread at a time
// (each handle keeps its own connections), so requests on several threads never share a
// connection cache.
class Transfer {
 public:
  Transfer(const std::string& url, const TransferOptions& options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURL* get() const { return handle_.get(); }
  // Body bytes go to `write` once the bound has let them through; until this is called they are
  // dropped.
  void SetBodyWriter(curl_write_callback write, void* data);
  // curl_easy_perform; a stalled transfer ends with CURLE_OPERATION_TIMEDOUT, a cancelled one
  // with CURLE_ABORTED_BY_CALLBACK, one whose body passed the bound with CURLE_FILESIZE_EXCEEDED.
  CURLcode Perform();
  std::int32_t ResponseCode() const;

 private:
  struct Watch;
  static int OnProgress(void* watch, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  std::unique_ptr<Watch> watch_;
  CurlPtr handle_;
  bool pooled_ = false;
  std::uint64_t max_body_;
  std::uint64_t body_bytes_ = 0;
  bool too_large_ = false;
  curl_write_callback write_ = nullptr;
  void* write_data_ = nullptr;
};

}  // namespace base::http_detail
