#include "base/http/curl_handle.h"

#include <chrono>
#include <vector>

#include "base/log/logger.h"
#include "platform/thread/mutex.h"

namespace base::http_detail {
namespace {

using kits::curl::Curl;

void LogBundleFailure(const std::string& path) { WriteLogLine("cannot load the CA bundle {}", path); }

// Idle easy handles of the main client, most recently used last. An easy handle keeps its open
// connections between transfers, so taking the last one used reuses its connection to the same
// host. Handles rather than a share handle with a shared connection cache: libcurl's shared cache
// is not safe for transfers on several threads at once, while a handle belongs to one transfer
// at a time.
class HandlePool {
 public:
  static constexpr std::size_t kMaxIdle = 4;

  CURL* Take() {
    {
      platform::MutexLock lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return Curl().curl_easy_init();
  }
  // Options go (they point into the finished transfer); connections stay.
  void Give(CURL* h) {
    Curl().curl_easy_reset(h);
    {
      platform::MutexLock lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    Curl().curl_easy_cleanup(h);
  }

 private:
  platform::Mutex mutex_;
  std::vector<CURL*> idle_ GUARDED_BY(mutex_);
};

// Lives as long as the process: transfers may still end while it exits.
HandlePool& Pool() {
  static HandlePool* const pool = new HandlePool();
  return *pool;
}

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
  Curl().curl_easy_getinfo(w->handle, CURLINFO_PRETRANSFER_TIME_T, &connected);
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
    : watch_(new Watch{nullptr, options.cancel, options.limits.stalled}),
      pooled_(options.reuse_connection),
      max_body_(options.max_body) {
  InitHttp();
  handle_.reset(pooled_ ? Pool().Take() : Curl().curl_easy_init());
  CURL* c = handle_.get();
  if (c == nullptr) return;
  watch_->handle = c;
  kits::curl::ApplySecureDefaults(c, url, {options.limits.connect, options.follow_redirects, LogBundleFailure});
  Curl().curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  Curl().curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().curl_easy_setopt(c, CURLOPT_XFERINFODATA, watch_.get());
  // A reply that announces a longer body is refused before its body is read.
  Curl().curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
  Curl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
}

Transfer::~Transfer() {
  if (pooled_ && handle_) Pool().Give(handle_.release());
}

void Transfer::SetBodyWriter(curl_write_callback write, void* data) {
  write_ = write;
  write_data_ = data;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (n > t->max_body_ - t->body_bytes_) {
    t->too_large_ = true;
    return 0;  // libcurl ends the transfer at once
  }
  t->body_bytes_ += n;
  return t->write_ != nullptr ? t->write_(data, size, count, t->write_data_) : n;
}

CURLcode Transfer::Perform() {
  watch_->last_move = std::chrono::steady_clock::now();
  CURLcode rc = Curl().curl_easy_perform(handle_.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch_->timed_out) rc = CURLE_OPERATION_TIMEDOUT;
  if (rc == CURLE_WRITE_ERROR && too_large_) rc = CURLE_FILESIZE_EXCEEDED;
  return rc;
}

std::int32_t Transfer::ResponseCode() const {
  long code = 0;
  Curl().curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::int32_t>(code);
}

}  // namespace base::http_detail
