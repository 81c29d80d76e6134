/*
 * Runs one HTTP GET or POST over libcurl per HttpClient and reports the outcome as WinHTTP-style
 * or Win32 file error numbers. Callers set URL, headers, body, limits and an optional target file,
 * then call Send. Send loops over attempts: each one resets the response state, builds a fresh
 * Transfer, and installs the static OnHeader and OnBody callbacks with this as their data. It then
 * sorts the libcurl result into answered, final failure or retry. OnHeader keeps only the last
 * header block and parses charset and length from it; OnBody streams into the pending body file or
 * into memory and drives progress.
 */
#include "base/http/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/http/curl_handle.h"
#include "kits/curl/curl_api.h"
#include "kits/curl/curl_setup.h"
#include "base/http/header_match.h"
#include "base/http/http_setup.h"
#include "base/http/request_monitor.h"
#include "base/http/response_text.h"
#include "platform/file/unique_fd.h"
#include "platform/text/url_scheme.h"

namespace base {
namespace {

using http_detail::SlistPtr;
using kits::curl::Curl;
using http_detail::Transfer;

// Send makes at most this many attempts; any attempt that brings no response and meets no final
// error leads to another.
constexpr int kAttempts = 3;
// Win32 file error numbers that FileError maps errno values to.
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorDiskFull = 112;

// Maps an errno from opening, truncating, writing or committing the body file; any errno not
// listed, e.g. EIO, becomes kErrorWriteFault (29), and EDQUOT counts as a full disk.
std::uint32_t FileError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    default:
      return kErrorWriteFault;
  }
}

// Every TLS-related libcurl code gives kErrorSecureFailure, and any unlisted code, e.g.
// CURLE_SEND_ERROR, gives kErrorConnection.
std::uint32_t WinHttpError(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpClient::kErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return HttpClient::kErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpClient::kErrorTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpClient::kErrorCancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:  // only a redirect can lead to one
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpClient::kErrorRedirectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpClient::kErrorSecureFailure;
    default:
      return HttpClient::kErrorConnection;
  }
}

// Only http and https URLs with a host can be requested.
bool IsRequestableUrl(const std::string& url) {
  // The scheme test comes first, so e.g. an ftp URL is refused without parsing; after that,
  // libcurl's parser must accept the URL and yield a non-empty host.
  if (!platform::HasScheme(url, "http://") && !platform::HasScheme(url, "https://")) return false;
  CURLU* u = Curl().curl_url();
  bool ok = Curl().curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  ok = ok && Curl().curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0';
  // curl_free accepts a null pointer, so host is released whether or not the get succeeded.
  Curl().curl_free(host);
  Curl().curl_url_cleanup(u);
  return ok;
}

// The header lines for libcurl: "Name: value" as is, "Name:" with nothing after it as "Name;"
// (libcurl's way to send a header empty rather than drop it).
SlistPtr HeaderList(const std::string& lines, bool post) {
  curl_slist* list = nullptr;
  size_t pos = 0;
  // Splits on CR LF; a last line without one runs to the end of the string, and pos then passes
  // the size, ending the loop; blank lines are skipped.
  while (pos < lines.size()) {
    size_t end = lines.find("\r\n", pos);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A colon followed only by spaces or tabs means an empty value, so "Content-Type: " becomes
    // "Content-Type;"; a line without a colon passes through unchanged.
    if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos) {
      line = line.substr(0, colon) + ";";
    }
    list = Curl().curl_slist_append(list, line.c_str());
  }
  if (post) list = Curl().curl_slist_append(list, "Expect:");  // no 100-continue round trip
  return SlistPtr(list);
}

}  // namespace

// cancel is not owned; it is read before each attempt and handed to each transfer, so it must stay
// alive until Send returns.
HttpClient::HttpClient(std::string url, ProgressFunction progress, const std::atomic<bool>* cancel)
    : url_(std::move(url)), progress_(std::move(progress)), cancel_(cancel) {}

// Discards the pending body file that CommitBodyFile did not put in place.
HttpClient::~HttpClient() { DropBodyFile(); }

// Slot order matters: Send reads slot 1 as the connect time and the larger of slots 2 and 3 as the
// stall time.
void HttpClient::SetTimeouts(int resolve_ms, int connect_ms, int send_ms, int receive_ms) {
  timeouts_ms_[0] = resolve_ms;
  timeouts_ms_[1] = connect_ms;
  timeouts_ms_[2] = send_ms;
  timeouts_ms_[3] = receive_ms;
}

void HttpClient::SetRequestBody(std::string body) { request_body_ = std::move(body); }
void HttpClient::SetExtraHeaders(std::string lines) { extra_headers_ = std::move(lines); }
void HttpClient::SetBodyFile(std::filesystem::path target) { target_ = std::move(target); }
void HttpClient::SetBodyLimit(std::uint64_t max_bytes) { max_body_ = max_bytes; }
void HttpClient::SetRedirects(Redirects redirects) { follow_redirects_ = redirects == Redirects::kFollow; }

// status_ stays empty until a response code is recorded, so callers that pass this to std::stoi
// get 404 rather than an exception.
std::string HttpClient::GetStatusCode() const { return status_.empty() ? "404" : status_; }

void HttpClient::OnProgress(std::uint64_t received) {
  // Skipped while the length is unknown (0); e.g. 50 bytes of an announced 200 give 25.0.
  if (progress_ && content_length_ != 0) progress_(static_cast<double>(received) * 100.0 / content_length_);
}

// libcurl calls this once per header line; returning anything but size * count would abort the
// transfer.
size_t HttpClient::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  std::string_view line(data, size * count);
  // Each response (after a redirect or an interim 100) starts a new header block.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") client->raw_headers_.clear();
  client->raw_headers_.append(line);
  // The blank line closes the block, so charset and length come only from the final reply, before
  // its body is delivered.
  if (line == "\r\n" || line == "\n") client->ParseHeaders();
  return size * count;
}

size_t HttpClient::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  const size_t total = size * count;
  // The file is open only when a target was set, because Send opens it before the first attempt.
  if (client->body_file_.is_open()) {
    // Returning 0 makes libcurl stop with a write error; Send checks write_errno_ before the
    // libcurl code, so the file error is the one reported.
    if (!platform::WriteAll(client->body_file_.fd(), data, total)) {
      client->write_errno_ = errno;
      return 0;
    }
  } else {
    client->body_.append(data, total);
  }
  // Counts bytes in both modes; Send copies the count into body_size_ once a response is accepted.
  client->received_ += total;
  client->OnProgress(client->received_);
  return total;
}

void HttpClient::ParseHeaders() {
  // Each header block is one reply: a charset named by a redirect does not carry over.
  HeaderFacts facts = ReadHeaderFacts(raw_headers_, kDefaultCharset);
  charset_ = std::move(facts.charset);
  content_length_ = facts.content_length;
}

bool HttpClient::OpenBodyFile() {
  // A failure errno from opening the pending file for target (mode 0644) becomes a Win32 file
  // error.
  if (const int error = body_file_.Open(target_, platform::ReplaceOptions{.mode = 0644}); error != 0) {
    error_code_ = FileError(error);
    return false;
  }
  return true;
}

bool HttpClient::ResetBodyFile() {
  // Each attempt writes from the start of an empty file, so bytes from an earlier cut attempt
  // never prefix the new body.
  if (::ftruncate(body_file_.fd(), 0) != 0 || ::lseek(body_file_.fd(), 0, SEEK_SET) != 0) {
    error_code_ = FileError(errno);
    return false;
  }
  return true;
}

void HttpClient::DropBodyFile() {
  body_file_.Discard();
}

bool HttpClient::CommitBodyFile() {
  // There is nothing to commit when no target was set or opening it failed; error_code_ is then
  // left as it was.
  if (!body_file_.is_open()) return false;
  if (const int error = body_file_.Commit(); error != 0) {
    error_code_ = FileError(error);
    return false;
  }
  return true;
}

bool HttpClient::Send(bool raw, std::string_view method) {
  if (url_.empty()) {
    error_code_ = kErrorEmptyUrl;
    return false;
  }
  // Only these four spellings are accepted; e.g. "Post" gives kErrorInvalidParameter.
  const bool post = method == "post" || method == "POST";
  if (!post && method != "get" && method != "GET") {
    error_code_ = kErrorInvalidParameter;
    return false;
  }
  // Without libcurl no URL can be checked: the request fails as one whose handle cannot be made.
  if (!kits::curl::CurlFailure().empty()) {
    error_code_ = kErrorConnection;
    return false;
  }
  if (!IsRequestableUrl(url_)) return false;  // nothing sent, no status, error code unchanged
  // The body file is opened once, before any attempt, and reused by every attempt.
  if (!target_.empty() && !body_file_.is_open() && !OpenBodyFile()) return false;

  // With the defaults this gives connect 60000 ms and stall max(30000, 30000) = 30000 ms; a
  // process-wide override replaces both.
  const int stalled_ms = std::max(timeouts_ms_[2], timeouts_ms_[3]);
  const TransferLimits limits = TransferLimitsOverride().value_or(
      TransferLimits{std::chrono::milliseconds(timeouts_ms_[1]), std::chrono::milliseconds(stalled_ms)});
  std::uint32_t send_error = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (cancel_ != nullptr && cancel_->load()) {
      error_code_ = kErrorCancelled;
      return false;
    }
    // Clears everything one attempt fills, so a response never mixes with a failed attempt's
    // headers or body; error_code_ is deliberately left as is.
    raw_headers_.clear();
    body_.clear();
    received_ = 0;
    content_length_ = 0;
    body_complete_ = false;
    if (body_file_.is_open() && !ResetBodyFile()) return false;

    // A fresh libcurl handle per attempt; libcurl references the header list and request_body_
    // without copying them, so both must stay alive until Perform returns.
    Transfer h(url_, {limits, follow_redirects_, cancel_, max_body_});
    if (!h) {
      error_code_ = kErrorConnection;
      return false;
    }
    CURL* c = h.get();
    Curl().curl_easy_setopt(c, CURLOPT_USERAGENT, "kestrim_install");
    SlistPtr headers = HeaderList(extra_headers_, post);
    Curl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (post) {
      Curl().curl_easy_setopt(c, CURLOPT_POST, 1L);
      Curl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, request_body_.data());
      Curl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    } else {
      Curl().curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    Curl().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    Curl().curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    h.SetBodyWriter(OnBody, this);
    // Set only after an attempt whose request never went out found a user proxy; it then applies
    // to every later attempt.
    if (use_proxy_) {
      Curl().curl_easy_setopt(c, CURLOPT_PROXY, proxy_.c_str());
      Curl().curl_easy_setopt(c, CURLOPT_NOPROXY, bypass_.c_str());
    }
    const CURLcode rc = h.Perform();
    const long code = h.ResponseCode();
    long request_size = 0;
    // CURLINFO_REQUEST_SIZE is the number of request bytes sent; 0 means the request never went
    // out.
    Curl().curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);

    if (write_errno_ != 0) {  // the local file failed: another attempt would not help
      error_code_ = FileError(write_errno_);
      return false;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      error_code_ = kErrorCancelled;
      return false;
    }
    if (rc == CURLE_FILESIZE_EXCEEDED) {  // another attempt would bring the same
      error_code_ = kErrorResponseTooLarge;
      if (code != 0) status_ = std::to_string(code);
      body_.clear();
      body_size_ = 0;
      return false;
    }
    // A response arrived, complete or cut in its body: the request ends with it.
    const bool answered = code != 0 && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                                        rc == CURLE_OPERATION_TIMEDOUT);
    // E.g. a time-out after a 200 header gives true, status "200", error 12002 and body_complete_
    // false; text is decoded only for in-memory bodies with raw false.
    if (answered) {
      if (rc != CURLE_OK) error_code_ = WinHttpError(rc);
      status_ = std::to_string(code);
      OnProgress(received_);
      body_size_ = received_;
      body_complete_ = rc == CURLE_OK;
      if (!raw && !body_file_.is_open()) response_text_ = DecodeResponseText(body_, charset_);
      return true;
    }
    if (request_size == 0) {
      // The request did not go out: the next attempt goes through the user's proxy, if any.
      send_error = WinHttpError(rc);
      // Read afresh each time, choosing the https proxy for a URL beginning "https:" and the http
      // one otherwise; with none set, the next attempt repeats the direct route.
      const UserProxySettings user = UserProxy();
      const std::string& proxy = platform::HasScheme(url_, "https:") ? user.https_proxy : user.http_proxy;
      if (!proxy.empty()) {
        use_proxy_ = true;
        proxy_ = proxy;
        bypass_ = user.bypass;
      }
      continue;
    }
    // The request went out but no response came: the error is recorded and the loop tries again,
    // and a later success keeps this error.
    error_code_ = WinHttpError(rc);
  }
  // error_code_ can still be 0 here only when every attempt failed to send, so the last send error
  // is reported.
  if (error_code_ == 0) error_code_ = send_error;
  return false;
}

// The client lives in an inner scope so that its destructor discards an uncommitted body file
// before the monitor reports.
HttpResponse HttpDownloadToFile(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                                HttpClient::ProgressFunction progress, const std::atomic<bool>* cancel,
                                Redirects redirects) {
  RequestMonitor monitor(url);
  HttpResponse response;
  {
    HttpClient client(url, std::move(progress), cancel);
    client.SetBodyFile(file);
    client.SetBodyLimit(max_bytes);
    client.SetRedirects(redirects);
    client.Send(true, "GET");
    response.header = client.raw_headers();
    response.http_code = std::stoi(client.GetStatusCode());
    // A cut body never replaces the file; the temporary file goes with the client.
    if (client.body_size() > 0 && client.body_complete()) client.CommitBodyFile();
    // Read after the commit, so a failed commit's file error is the one reported.
    response.error_code = static_cast<std::int32_t>(client.error_code());
  }
  monitor.Report(response);
  return response;
}

HttpResponse HttpPost(const std::string& url, std::string_view body, std::string_view content_type,
                      const std::atomic<bool>* cancel, Redirects redirects) {
  RequestMonitor monitor(url, body);
  HttpResponse response;
  {
    HttpClient client(url, {}, cancel);
    client.SetRedirects(redirects);
    client.SetRequestBody(std::string(body));
    // Content-Type is sent even when content_type is empty: "Content-Type: " reaches HeaderList
    // and goes out as "Content-Type;".
    std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    headers += "Content-Type: " + std::string(content_type) + "\r\n";
    headers += "Rud-Access-Businessid: pc_rjf\r\n";
    client.SetExtraHeaders(std::move(headers));
    client.Send(false, "POST");
    response.http_code = std::stoi(client.GetStatusCode());
    response.body = client.response_text();
    response.header = client.raw_headers();
    response.error_code = static_cast<std::int32_t>(client.error_code());
  }
  monitor.Report(response);
  return response;
}

}  // namespace base
