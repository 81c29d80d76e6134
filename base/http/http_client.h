// The second HTTP client: the one the Windows build runs over WinHTTP, kept as its own client
// with its own behaviour (built on libcurl here). Several callers fall back to it when the main
// client failed.
//
// One `HttpClient` serves one URL. `Send` makes up to three attempts. When an attempt cannot
// send its request (name not resolved, refused, connect time-out, TLS failure), the next attempt
// goes through the user's proxy (`UserProxy`, taken from the environment at start-up) when one is
// set. Redirects are followed (at most 10, never from https to http) unless `SetRedirects` refuses
// them: the 3xx reply then ends the request as any other reply. Certificates are verified.
//
// Error numbers are WinHTTP's: 3 empty URL, 87 unknown method, 12002 time-out, 12007 name not
// resolved, 12017 cancelled, 12029 cannot connect, 12030 connection error, 12156 redirect refused,
// 12175 TLS failure, 12184 reply longer than the bound; a download target that cannot be created or written gives the Win32 file
// error (3 folder missing, 5 access denied, 112 disk full, 29 other write fault).
//
// Result rules: the error code is never cleared during `Send`: an attempt whose response was
// lost records its error, and a later attempt that succeeds keeps it (callers then count the
// response as failed). An attempt that only failed to send records nothing unless every attempt
// fails, when the last such error is kept. A response cut in its body still ends the request with
// its status and the error of the cut. A reply that announces or brings more body than the bound
// (`SetBodyLimit`; kMaxReplyBytes unless set) ends the request at once with its status, error
// 12184 and no body, and `Send` returns false: nothing beyond the bound is read or held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/http/http_response.h"
#include "platform/file/replace_file.h"

namespace base {

class HttpClient {
 public:
  using ProgressFunction = std::function<void(double percent)>;

  static constexpr std::uint32_t kErrorEmptyUrl = 3;
  static constexpr std::uint32_t kErrorInvalidParameter = 87;
  static constexpr std::uint32_t kErrorTimeout = 12002;
  static constexpr std::uint32_t kErrorNameNotResolved = 12007;
  static constexpr std::uint32_t kErrorCancelled = 12017;
  static constexpr std::uint32_t kErrorCannotConnect = 12029;
  static constexpr std::uint32_t kErrorConnection = 12030;
  static constexpr std::uint32_t kErrorRedirectFailed = 12156;
  static constexpr std::uint32_t kErrorSecureFailure = 12175;
  static constexpr std::uint32_t kErrorResponseTooLarge = 12184;

  // cancel: set to true from any thread to stop the request (error 12017, no further attempt).
  explicit HttpClient(std::string url, ProgressFunction progress = {}, const std::atomic<bool>* cancel = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Time-outs in ms (0: none): resolve, connect, send and receive; 0, 60000, 30000, 30000 by
  // default. A transfer is given up when no byte moves for the send or receive time.
  void SetTimeouts(int resolve_ms, int connect_ms, int send_ms, int receive_ms);
  void SetRequestBody(std::string body);
  // Header lines, each ended by CR LF; sent afresh with every attempt. A header with an empty
  // value is sent empty.
  void SetExtraHeaders(std::string lines);
  // Streams the body into a new temporary file beside target (not into memory) from now on;
  // `CommitBodyFile` then puts it in place.
  void SetBodyFile(std::filesystem::path target);
  // The most body bytes a response may bring, in memory or into the body file.
  void SetBodyLimit(std::uint64_t max_bytes);
  void SetRedirects(Redirects redirects);

  // method must be "get", "GET", "post" or "POST". raw false also decodes the body to text
  // (in-memory bodies only). true when a response was received.
  bool Send(bool raw, std::string_view method);

  // The status as text, or "404" when no response arrived.
  std::string GetStatusCode() const;
  std::uint32_t error_code() const { return error_code_; }
  const std::string& raw_headers() const { return raw_headers_; }
  const std::string& charset() const { return charset_; }
  std::uint64_t content_length() const { return content_length_; }
  const std::string& body() const { return body_; }
  std::uint64_t body_size() const { return body_size_; }
  // The decoded body (UTF-8), up to its first NUL.
  const std::string& response_text() const { return response_text_; }
  // true when the last response's body arrived whole.
  bool body_complete() const { return body_complete_; }

  // Moves the received body file onto the target. false, with the error code set, on failure.
  bool CommitBodyFile();

  // Calls the progress function with received * 100 / content length, when both are known.
  void OnProgress(std::uint64_t received);

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  bool OpenBodyFile();
  bool ResetBodyFile();
  void DropBodyFile();
  void ParseHeaders();

  std::string url_;
  std::string raw_headers_;
  std::string response_text_;
  static constexpr const char* kDefaultCharset = "utf-8";  // a reply that names none
  std::string charset_ = kDefaultCharset;
  std::string body_;
  std::uint64_t body_size_ = 0;
  std::uint64_t max_body_ = kMaxReplyBytes;
  bool follow_redirects_ = true;
  std::uint64_t received_ = 0;
  bool body_complete_ = false;
  ProgressFunction progress_;
  const std::atomic<bool>* cancel_;
  std::uint64_t content_length_ = 0;
  std::string request_body_;
  std::string extra_headers_;
  std::uint32_t error_code_ = 0;
  std::string status_;
  int timeouts_ms_[4] = {0, 60000, 30000, 30000};

  std::filesystem::path target_;
  platform::PendingFile body_file_;
  int write_errno_ = 0;

  bool use_proxy_ = false;
  std::string proxy_;
  std::string bypass_;
};

// GET of url into file, with the progress function. The body lands in file only when it arrived
// whole, is not empty and not longer than max_bytes (an error page too: the caller judges the
// response). Header, http code (404 when no response) and error code are filled; the body stays
// empty.
HttpResponse HttpDownloadToFile(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                                HttpClient::ProgressFunction progress = {},
                                const std::atomic<bool>* cancel = nullptr,
                                Redirects redirects = Redirects::kFollow);

// POST of body with "Content-Length", "Content-Type" (content_type, sent even when empty) and
// "Rud-Access-Businessid: pc_rjf". The body of the response is the decoded text (UTF-8).
HttpResponse HttpPost(const std::string& url, std::string_view body, std::string_view content_type,
                      const std::atomic<bool>* cancel = nullptr, Redirects redirects = Redirects::kFollow);

}  // namespace base
