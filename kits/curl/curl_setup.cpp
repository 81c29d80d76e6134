#include "kits/curl/curl_setup.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <utility>

#include "kits/curl/curl_api.h"
#include "kits/curl/system_trust.h"
#include "platform/settings.h"
#include "platform/text/url_scheme.h"

namespace kits::curl {
namespace {

// Settled once per process: see system_trust.h.
const SystemTrust& System() {
  static const SystemTrust* const system = [] {
    // A fresh handle answers libcurl's built-in defaults.
    CURL* fresh = Curl().curl_easy_init();
    const char* file = nullptr;
    const char* folder = nullptr;
    if (fresh != nullptr) {
      Curl().curl_easy_getinfo(fresh, CURLINFO_CAINFO, &file);
      Curl().curl_easy_getinfo(fresh, CURLINFO_CAPATH, &folder);
    }
    auto* trust = new SystemTrust(LoadSystemTrust(file, folder));
    Curl().curl_easy_cleanup(fresh);
    return trust;
  }();
  return *system;
}

struct ExtraBundle {
  std::string path;
  void (*failure)(const std::string& path);
};

// Fills the empty store libcurl made for this connection: the system trust, the extra bundle if
// one is set (read at each connection, it is small), and the verification flags libcurl sets on
// a store it fills itself.
CURLcode FillStore(CURL*, void* ssl_ctx, void* data) {
  const auto* bundle = static_cast<const ExtraBundle*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  AddSystemTrust(store, System());
  if (bundle != nullptr && X509_STORE_load_file(store, bundle->path.c_str()) != 1 && bundle->failure != nullptr) {
    bundle->failure(bundle->path);
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return CURLE_OK;
}

// The bundle named by the setting, kept for the life of the process because libcurl holds the
// pointer for its callback; null when none is set.
const ExtraBundle* CurrentBundle(void (*failure)(const std::string&)) {
  std::string path = platform::Setting("CA_BUNDLE", "");
  if (path.empty()) return nullptr;
  using Key = std::pair<std::string, void (*)(const std::string&)>;
  static std::mutex mutex;
  static auto* bundles = new std::map<Key, ExtraBundle>;
  std::lock_guard lock(mutex);
  Key key{path, failure};
  auto it = bundles->try_emplace(key, ExtraBundle{std::move(path), failure}).first;
  return &it->second;
}

}  // namespace

void ApplySecureDefaults(CURL* h, const std::string& url, const SecureDefaults& defaults) {
  Curl().curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  Curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_PROXY, "");
  Curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no CA file itself (it would parse the system bundle for every connection);
  // the callback fills each connection's store from the trust settled once. The store
  // gets certificates added, so it must not be one shared through libcurl's cache.
  Curl().curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  Curl().curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  Curl().curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  Curl().curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, FillStore);
  Curl().curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ExtraBundle*>(CurrentBundle(defaults.bundle_failure)));
  Curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(defaults.connect_timeout.count()));
  if (defaults.follow_redirects) {
    Curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    Curl().curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                            platform::HasScheme(url, "https:") ? "https" : "http,https");
  } else {
    Curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
}

}  // namespace kits::curl
