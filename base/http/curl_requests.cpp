/*
 * Builds each request of the main client on a Transfer, which brings the limits, the body bound
 * and the kept handle; this file adds only what differs per request: method, header list, where
 * body bytes go, and the form. Each request makes its RequestMonitor before anything else, so
 * every outcome after that, a handle that could not be made included, is reported once through
 * Report. POST bodies collect in the HttpResponse through CurlWriteBody and downloads go to a
 * descriptor through WriteToFile. An upload's reply has no writer and is dropped.
 */
#include "base/http/curl_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/http/curl_handle.h"
#include "base/http/request_monitor.h"

namespace base {
namespace {

using http_detail::SlistPtr;
using kits::curl::Curl;
using http_detail::Transfer;
using http_detail::TransferOptions;

// Used whenever TransferLimitsOverride gives nothing; an override replaces both limits at once.
constexpr TransferLimits kLimits{std::chrono::seconds(30), std::chrono::seconds(60)};

// Every request of this client runs on a kept handle, so the next request to the same host finds
// its connection open.
TransferOptions Options(bool follow, const std::atomic<bool>* cancel, std::uint64_t max_body) {
  // Fields in TransferOptions order: limits, follow_redirects, cancel, max_body, then
  // reuse_connection set to true.
  return {TransferLimitsOverride().value_or(kLimits), follow, cancel, max_body, true};
}

void CaptureHeaders(CURL* h, HttpResponse* response) {
  Curl().curl_easy_setopt(h, CURLOPT_HEADERDATA, response);
  Curl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CurlWriteHeader);
}

// Writes the whole chunk, looping over partial writes: 16384 bytes written 4096 at a time take
// four calls. EINTR retries; Perform keeps the resulting write error as CURLE_WRITE_ERROR, since
// the bound was not the cause.
size_t WriteToFile(char* data, size_t size, size_t count, void* out) {
  const int fd = *static_cast<int*>(out);
  size_t left = size * count;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    data += n;
    left -= static_cast<size_t>(n);
  }
  return size * count;
}

}  // namespace

// Takes every byte offered. In CurlPost it only sees bytes the Transfer's bound already let
// through, so the body stays within kMaxReplyBytes.
size_t CurlWriteBody(char* data, size_t size, size_t count, void* response) {
  static_cast<HttpResponse*>(response)->body.append(data, size * count);
  return size * count;
}

size_t CurlWriteHeader(char* data, size_t size, size_t count, void* response) {
  static_cast<HttpResponse*>(response)->header.append(data, size * count);
  return size * count;
}

HttpResponse CurlPost(const std::string& url, curl_slist* headers, std::string_view body,
                      const std::atomic<bool>* cancel, Redirects redirects) {
  // Made before the handle, so that a failed set-up is reported too.
  RequestMonitor monitor(url, body);
  HttpResponse response;
  Transfer h(url, Options(redirects == Redirects::kFollow, cancel, kMaxReplyBytes));
  if (!h) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  Curl().curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // libcurl keeps the pointer, not a copy of the list, so headers must outlive Perform below; a
  // null list adds no headers.
  Curl().curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  h.SetBodyWriter(CurlWriteBody, &response);
  CaptureHeaders(h.get(), &response);
  // The body is sent from the caller's memory, which lives until Perform returns. The explicit
  // size lets a body with no terminating zero, or with zero bytes inside, go whole.
  Curl().curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  Curl().curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  response.error_code = h.Perform();
  // Read after Perform whatever its result; a transfer that got no status line reads 0.
  response.http_code = h.ResponseCode();
  // What came before the bound is no reply: nothing of it is kept.
  if (response.error_code == CURLE_FILESIZE_EXCEEDED) response.body.clear();
  monitor.Report(response);
  return response;
}

HttpResponse CurlPostWithBusinessId(const std::string& url, std::string_view body,
                                    const std::atomic<bool>* cancel, Redirects redirects) {
  // An empty "Content-Type:" keeps libcurl from adding its own: no Content-Type is sent.
  curl_slist* list = Curl().curl_slist_append(nullptr, "Content-Type: ");
  // Example: a 5-byte body adds "Content-Length: 5".
  list = Curl().curl_slist_append(list, ("Content-Length: " + std::to_string(body.size())).c_str());
  list = Curl().curl_slist_append(list, "Rud-Access-Businessid: pc_rjf");
  // The list is freed when headers leaves scope, which is after CurlPost and its Perform have
  // returned.
  SlistPtr headers(list);
  return CurlPost(url, headers.get(), body, cancel, redirects);
}

HttpResponse CurlDownloadToFile(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                                const std::atomic<bool>* cancel) {
  // O_NOFOLLOW: the target may lie in a folder the user can write.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    HttpResponse response;
    // The error is errno, not a libcurl code, and no event is sent: the monitor is only made in
    // CurlDownloadToDescriptor.
    response.error_code = errno;
    return response;
  }
  HttpResponse response = CurlDownloadToDescriptor(url, fd, max_bytes, cancel);
  // close can report a write error that write did not. That error turns a successful transfer into
  // CURLE_WRITE_ERROR, while an earlier error code stays.
  if (::close(fd) != 0 && response.error_code == CURLE_OK) response.error_code = CURLE_WRITE_ERROR;
  return response;
}

HttpResponse CurlDownloadToDescriptor(const std::string& url, int fd, std::uint64_t max_bytes,
                                      const std::atomic<bool>* cancel) {
  RequestMonitor monitor(url);
  HttpResponse response;
  // No redirects are followed, and the body is bounded by max_bytes rather than kMaxReplyBytes.
  Transfer h(url, Options(false, cancel, max_bytes));
  if (!h) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  // The address of the by-value fd stays valid through Perform, which is as long as WriteToFile
  // needs it.
  h.SetBodyWriter(WriteToFile, &fd);
  CaptureHeaders(h.get(), &response);
  response.error_code = h.Perform();
  response.http_code = h.ResponseCode();
  monitor.Report(response);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::filesystem::path& file,
                            const std::atomic<bool>* cancel) {
  HttpResponse response;
  std::string bytes;
  // The whole file is read into memory; a file that cannot be opened leaves bytes empty and is
  // still sent.
  if (std::ifstream in{file, std::ios::binary}) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The monitor sees the file's bytes as the request body.
  RequestMonitor monitor(url, bytes);
  // The reply is not wanted: it is dropped, up to the bound of every reply.
  Transfer h(url, Options(false, cancel, kMaxReplyBytes));
  if (!h) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  struct MimeFree {
    void operator()(curl_mime* m) const { Curl().curl_mime_free(m); }
  };
  // The form is made for this handle and freed when mime leaves scope, after Perform has returned.
  std::unique_ptr<curl_mime, MimeFree> mime(Curl().curl_mime_init(h.get()));
  curl_mime* form = mime.get();
  // Form fields whose names end in a colon, as the upload service expects; not HTTP headers.
  curl_mimepart* part = Curl().curl_mime_addpart(form);
  Curl().curl_mime_name(part, "cache-control:");
  Curl().curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = Curl().curl_mime_addpart(form);
  Curl().curl_mime_name(part, "content-type:");
  Curl().curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = Curl().curl_mime_addpart(form);
  Curl().curl_mime_name(part, "file");
  Curl().curl_mime_filename(part, "data");
  Curl().curl_mime_type(part, "application/octet-stream");
  // The size is given explicitly, so binary content with zero bytes inside goes whole.
  Curl().curl_mime_data(part, bytes.data(), bytes.size());
  Curl().curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, form);
  CaptureHeaders(h.get(), &response);
  response.error_code = h.Perform();
  response.http_code = h.ResponseCode();
  monitor.Report(response);
  return response;
}

}  // namespace base
