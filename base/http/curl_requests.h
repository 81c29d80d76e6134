// The main HTTP client, over libcurl's easy interface: a POST with the caller's header list, the
// same POST with the business headers, a GET into a file and a multipart upload of one file.
// Each call is synchronous, makes no retry and ends with its "cgi_monitor" event. Calls may run
// on several threads at once.
//
// Every reply has a bound: kMaxReplyBytes for the bodies held in memory (the POSTs, an upload's
// dropped reply), the caller's for a download. A reply that announces or brings more ends the
// transfer at once with error code 63 (CURLE_FILESIZE_EXCEEDED), and a POST then has no body.
//
// Connections are kept open after a request (in idle handles of the process) and reused by a
// later request to the same host and port, so that the requests of a run pay one connection set-up.
//
// Every transfer verifies the server's certificate (system CA store plus KESTRIM_CA_BUNDLE),
// speaks http and https only, takes no proxy from the environment, gives up connecting after
// 30 s and a transfer that moves no byte for 60 s, and stops when `cancel` becomes true (error
// code 42). The error code is the libcurl result (errno when the download target cannot be
// opened).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/http/http_response.h"

namespace base {

// libcurl writers that append to an HttpResponse's body and header.
size_t CurlWriteBody(char* data, size_t size, size_t count, void* response);
size_t CurlWriteHeader(char* data, size_t size, size_t count, void* response);

// POST of body; follows redirects unless told to refuse them. headers stays the caller's (may be
// null).
HttpResponse CurlPost(const std::string& url, curl_slist* headers, std::string_view body,
                      const std::atomic<bool>* cancel = nullptr, Redirects redirects = Redirects::kFollow);

// CurlPost with "Content-Length" and "Rud-Access-Businessid: pc_rjf" and no Content-Type.
HttpResponse CurlPostWithBusinessId(const std::string& url, std::string_view body,
                                    const std::atomic<bool>* cancel = nullptr,
                                    Redirects redirects = Redirects::kFollow);

// GET into file (replaced; a symbolic link there is refused). Redirects are not followed: a 3xx
// body lands in the file. When the file cannot be opened: error code errno, http code 0 and no
// event. The file stays as written whatever the outcome; the caller judges the response. A body
// longer than `max_bytes` ends the transfer with error code 63.
HttpResponse CurlDownloadToFile(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                                const std::atomic<bool>* cancel = nullptr);

// GET into the open descriptor `fd` (which stays the caller's), as CurlDownloadToFile does, for
// callers that create the file themselves (relative to a folder they checked, O_EXCL).
HttpResponse CurlDownloadToDescriptor(const std::string& url, int fd, std::uint64_t max_bytes,
                                      const std::atomic<bool>* cancel = nullptr);

// Multipart POST of the file's bytes as part "file" (file name "data"), after the fields
// "cache-control:" = "no-cache" and "content-type:" = "multipart/form-data". A file that cannot
// be read is sent as an empty part. The reply body is dropped.
HttpResponse CurlUploadFile(const std::string& url, const std::filesystem::path& file,
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace base
