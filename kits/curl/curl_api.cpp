#include "kits/curl/curl_api.h"

#include <atomic>
#include <type_traits>

namespace kits::curl {
namespace {

// What a stand-in answers: the failure each kind of result has, or no object.
template <typename R>
R Failed() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, CURLcode>) {
    return CURLE_FAILED_INIT;
  } else if constexpr (std::is_same_v<R, CURLMcode>) {
    return CURLM_INTERNAL_ERROR;
  } else if constexpr (std::is_same_v<R, CURLSHcode>) {
    return CURLSHE_NOT_BUILT_IN;
  } else if constexpr (std::is_same_v<R, CURLUcode>) {
    return CURLUE_OUT_OF_MEMORY;
  } else {
    static_assert(std::is_pointer_v<R>, "a stand-in needs a failure value for this result");
    return nullptr;
  }
}

template <typename Function>
struct StandIn;
template <typename R, typename... Args>
struct StandIn<R (*)(Args...)> {
  static R Call(Args...) { return Failed<R>(); }
};
template <typename R, typename... Args>
struct StandIn<R (*)(Args..., ...)> {
  static R Call(Args..., ...) { return Failed<R>(); }
};

// The table when libcurl cannot be used: every call fails.
const CurlApi& StandIns() {
  static const CurlApi stand_ins = [] {
    CurlApi api;
#define KESTRIM_CURL_STAND_IN(fn) api.fn = &StandIn<decltype(&::fn)>::Call;
    KESTRIM_CURL_FUNCTIONS(KESTRIM_CURL_STAND_IN)
#undef KESTRIM_CURL_STAND_IN
    return api;
  }();
  return stand_ins;
}

// curl_global_init is the one call that must precede all others: made before any caller gets a
// function.
std::string InitGlobal(const CurlApi& api) {
  const CURLcode rc = api.curl_global_init(CURL_GLOBAL_ALL);
  return rc == CURLE_OK ? std::string() : "curl_global_init failed with " + std::to_string(rc);
}

// RTLD_LOCAL: nothing loaded later looks curl's symbols up; the OpenSSL our TLS callback uses is
// the one libcurl uses all the same, the program's own libssl.so.3.
constinit platform::OnDemandLibrary<CurlApi> g_curl("libcurl.so.4", platform::SymbolScope::kLocal, &InitGlobal);

std::atomic<void (*)(const std::string&)> g_failure_log{nullptr};
std::atomic<bool> g_failure_told{false};

// The table for a caller; the first after a failed load tells the log why.
const CurlApi& Api() {
  if (const CurlApi* api = g_curl.Load()) return *api;
  if (!g_failure_told.exchange(true)) {
    if (auto* log = g_failure_log.load()) log(g_curl.Failure());
  }
  return StandIns();
}

}  // namespace

const CurlApi& Curl() { return Api(); }

std::string CurlFailure() {
  Api();
  return g_curl.Failure();
}

void SetCurlFailureLog(void (*log)(const std::string& reason)) { g_failure_log.store(log); }

void LoadCurl() { g_curl.Load(); }

void SetCurlLibraryForTest(const char* name) { g_curl.SetSoname(name); }
bool CurlLoadTriedForTest() { return g_curl.Tried(); }

}  // namespace kits::curl
