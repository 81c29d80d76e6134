#include "kits/curl/curl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace kits::curl {
namespace {

constexpr char kCurlLibrary[] = "libcurl.so.4";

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

struct CurlLibrary {
  CurlApi api;
  std::string failure;  // why it cannot be used; "" when every function was found
};

std::atomic<const char*> g_library_name{kCurlLibrary};
std::atomic<int> g_loads{0};
std::atomic<void (*)(const std::string&)> g_failure_log{nullptr};
std::atomic<bool> g_failure_told{false};

template <typename Function>
bool Find(void* handle, const char* library, const char* name, Function& slot, std::string& failure) {
  slot = reinterpret_cast<Function>(dlsym(handle, name));
  if (slot == nullptr) failure = std::string(library) + " lacks " + name;
  return slot != nullptr;
}

CurlLibrary* OpenCurl() {
  g_loads.fetch_add(1);
  auto* library = new CurlLibrary;
  const char* name = g_library_name.load();
  // RTLD_NOW: a library that lacks a function it needs fails here, not in the middle of a
  // transfer. RTLD_LOCAL: nothing loaded later looks curl's symbols up; the OpenSSL our TLS
  // callback uses is the one libcurl uses all the same, the program's own libssl.so.3. The handle
  // is never closed: libcurl cannot be unloaded while handles or its global state exist.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    library->failure = error != nullptr ? error : std::string("cannot load ") + name;
  } else {
    bool found = true;
#define KESTRIM_CURL_FIND(fn) found = found && Find(handle, name, #fn, library->api.fn, library->failure);
    KESTRIM_CURL_FUNCTIONS(KESTRIM_CURL_FIND)
#undef KESTRIM_CURL_FIND
    // Here, before any other thread is given a function: curl_global_init is the one call that
    // must precede all others.
    if (found) {
      const CURLcode rc = library->api.curl_global_init(CURL_GLOBAL_ALL);
      if (rc != CURLE_OK) library->failure = "curl_global_init failed with " + std::to_string(rc);
    }
  }
  if (!library->failure.empty()) {
#define KESTRIM_CURL_STAND_IN(fn) library->api.fn = &StandIn<decltype(&::fn)>::Call;
    KESTRIM_CURL_FUNCTIONS(KESTRIM_CURL_STAND_IN)
#undef KESTRIM_CURL_STAND_IN
  }
  return library;
}

std::once_flag g_once;
std::atomic<const CurlLibrary*> g_library{nullptr};  // set once, never freed

// Loads on the first call (any thread; a call while another loads waits for it).
const CurlLibrary& Library() {
  if (const CurlLibrary* library = g_library.load(std::memory_order_acquire)) return *library;
  std::call_once(g_once, [] { g_library.store(OpenCurl(), std::memory_order_release); });
  return *g_library.load(std::memory_order_acquire);
}

// The library for a caller; the first after a failed load tells the log why.
const CurlLibrary& LibraryForUse() {
  const CurlLibrary& library = Library();
  if (!library.failure.empty() && !g_failure_told.exchange(true)) {
    if (auto* log = g_failure_log.load()) log(library.failure);
  }
  return library;
}

}  // namespace

const CurlApi& Curl() { return LibraryForUse().api; }

const std::string& CurlFailure() { return LibraryForUse().failure; }

void SetCurlFailureLog(void (*log)(const std::string& reason)) { g_failure_log.store(log); }

CurlPreload::CurlPreload() {
  try {
    thread_ = std::thread([] { Library(); });
  } catch (const std::system_error&) {
    // The first Curl() call loads instead.
  }
}

CurlPreload::~CurlPreload() {
  if (thread_.joinable()) thread_.join();
}

void SetCurlLibraryForTest(const char* name) { g_library_name.store(name); }
int CurlLoadsForTest() { return g_loads.load(); }

}  // namespace kits::curl
