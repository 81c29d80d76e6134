// What every libcurl transfer of the program has in common: the secure options of an easy
// handle. Both HTTP clients (base/http) and the segmented downloader (kits/downloader) use it, so
// the two can never drift apart again.
//
// It is a kit of its own because the downloader is a kit and kits sit below base; platform stays
// free of network libraries.
//
// ApplySecureDefaults sets options on one handle and runs on the thread that owns that handle.
// libcurl itself is loaded and initialised by curl_api.h.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kits::curl {

struct SecureDefaults {
  std::chrono::milliseconds connect_timeout{0};
  // Follow redirects: at most 10, and never from https to http. Otherwise a 3xx ends the
  // transfer as it is, whatever the handle was set to before.
  bool follow_redirects = false;
  // Told the path of an extra CA bundle that could not be loaded (for the caller's log); may be
  // null.
  void (*bundle_failure)(const std::string& path) = nullptr;
};

// Sets on `handle`: the URL; http and https only; peer and host verification against the system
// CA store plus the bundle named by the setting KESTRIM_CA_BUNDLE (read at each call); no proxy,
// whatever the environment says; no signals; the connect time-out; the redirect rule. Each
// caller keeps its own stall and low-speed rules. The system trust is settled once per process
// (system_trust.h); each connection's store is filled from it.
void ApplySecureDefaults(CURL* handle, const std::string& url, const SecureDefaults& defaults);

}  // namespace kits::curl
