/*
 * Holds process-wide HTTP state behind one mutex: the user's proxy settings captured from the
 * environment and an optional override of the transfer time-outs. InitHttp does its work once
 * through a once_flag, triggered by a namespace-scope initialiser before main. UserProxy and
 * SetUserProxy call it as well, so the capture always comes before any read or replacement.
 */
#include "base/http/http_setup.h"

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "base/log/logger.h"
#include "kits/curl/curl_api.h"
#include "platform/thread/mutex.h"

namespace base {
namespace {

platform::Mutex g_mutex;
UserProxySettings g_user_proxy GUARDED_BY(g_mutex);
std::optional<TransferLimits> g_limits GUARDED_BY(g_mutex);

// Returns the first variable in the given order that is set and non-empty; an empty value counts
// as unset.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

void LogCurlFailure(const std::string& reason) { WriteLogLine("libcurl cannot be used: {}", reason); }

// Before main: the proxy variables must be read before anything clears them.
[[maybe_unused]] const bool g_initialised_at_start = (InitHttp(), true);

}  // namespace

void InitHttp() {
  static std::once_flag once;
  std::call_once(once, [] {
    kits::curl::SetCurlFailureLog(LogCurlFailure);
    std::signal(SIGPIPE, SIG_IGN);
    UserProxySettings found;
    const std::string all = FirstSet({"all_proxy", "ALL_PROXY"});
    found.http_proxy = FirstSet({"http_proxy"});  // upper-case HTTP_PROXY is not trusted (httpoxy)
    found.https_proxy = FirstSet({"https_proxy", "HTTPS_PROXY"});
    // all_proxy fills in only a scheme whose own variable is empty.
    if (found.http_proxy.empty()) found.http_proxy = all;
    if (found.https_proxy.empty()) found.https_proxy = all;
    found.bypass = FirstSet({"no_proxy", "NO_PROXY"});
    {
      platform::MutexLock lock(g_mutex);
      g_user_proxy = std::move(found);
    }
    unsetenv("http_proxy");
    unsetenv("https_proxy");
  });
}

UserProxySettings UserProxy() {
  InitHttp();
  platform::MutexLock lock(g_mutex);
  return g_user_proxy;
}

// InitHttp runs first, so its start-up capture can never overwrite a replacement made here.
void SetUserProxy(UserProxySettings settings) {
  InitHttp();
  platform::MutexLock lock(g_mutex);
  g_user_proxy = std::move(settings);
}

void OverrideTransferLimits(std::optional<TransferLimits> limits) {
  platform::MutexLock lock(g_mutex);
  g_limits = limits;
}

std::optional<TransferLimits> TransferLimitsOverride() {
  platform::MutexLock lock(g_mutex);
  return g_limits;
}

}  // namespace base
