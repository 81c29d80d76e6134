// A shared library opened on its first use instead of by the loader at start-up: mapping a
// library and its dependencies costs every start, also a run that never calls it.
//
// The library is opened once per process, from any thread (later callers wait for the first),
// never closed, with every symbol bound at once (RTLD_NOW), so that a library lacking a function
// it needs fails when it is opened, not in the middle of a call. Its functions come as a table
// of pointers typed after the declarations in the library's own headers, each listed once:
//
//   #define KESTRIM_ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
//   KESTRIM_LIBRARY_TABLE(ZlibApi, KESTRIM_ZLIB_FUNCTIONS)
//   constinit platform::OnDemandLibrary<ZlibApi> g_zlib("libz.so.1");
//   if (const ZlibApi* zlib = g_zlib.Load()) zlib->zlibVersion();
//
// A library that cannot be opened, or lacks a listed function, cannot be used: Load gives
// nothing, and Failure tells why (the loader's message, or "<soname> lacks <function>"). A
// library that needs a call before any other (libcurl's global set-up) names it as its `ready`
// step: run once the table is filled, before any caller gets the table; a text it returns is
// the failure.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// Where the library's symbols are visible besides its table.
enum class SymbolScope {
  kLocal,   // only through the table
  kGlobal,  // also to every later lookup in the process (dlsym(RTLD_DEFAULT), libraries opened later)
};

// Fills a table from an opened library; the first function it lacks is the failure.
class SymbolFinder {
 public:
  SymbolFinder(void* handle, const char* soname) : handle_(handle), soname_(soname) {}

  template <typename Function>
  void operator()(const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(Find(name));
  }

  // "" when every function looked up so far was found.
  const std::string& failure() const { return failure_; }

 private:
  void* Find(const char* name);

  void* handle_;
  const char* soname_;
  std::string failure_;
};

// Opens `soname` for good; null with `failure` set when the loader refuses it.
void* OpenLibraryForGood(const char* soname, SymbolScope scope, std::string& failure);

// `Api` is a table declared with KESTRIM_LIBRARY_TABLE. Meant as a constinit global.
template <typename Api>
class OnDemandLibrary {
 public:
  using Ready = std::string (*)(const Api& api);

  constexpr explicit OnDemandLibrary(const char* soname, SymbolScope scope = SymbolScope::kLocal,
                                     Ready ready = nullptr)
      : soname_(soname), scope_(scope), ready_(ready) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // The table, the library being opened on the first call; nothing when it cannot be used.
  const Api* Load() {
    std::call_once(once_, [this] {
      auto* loaded = new Loaded;  // kept for the rest of the process, as the library is
      const char* soname = soname_.load();
      if (void* handle = OpenLibraryForGood(soname, scope_, loaded->failure)) {
        SymbolFinder find(handle, soname);
        loaded->api.Fill(find);
        loaded->failure = find.failure();
        if (loaded->failure.empty() && ready_ != nullptr) loaded->failure = ready_(loaded->api);
      }
      loaded_.store(loaded, std::memory_order_release);
    });
    const Loaded* loaded = loaded_.load(std::memory_order_acquire);
    return loaded->failure.empty() ? &loaded->api : nullptr;
  }

  // Why the library cannot be used; "" when it was opened, or before the first Load.
  std::string Failure() const {
    const Loaded* loaded = loaded_.load(std::memory_order_acquire);
    return loaded != nullptr ? loaded->failure : std::string();
  }

  const char* soname() const { return soname_.load(); }

  // True once the first Load ended, whatever it found.
  bool Tried() const { return loaded_.load(std::memory_order_acquire) != nullptr; }

  // Opens `soname` instead (tests); only before the first Load.
  void SetSoname(const char* soname) { soname_.store(soname); }

 private:
  struct Loaded {
    Api api;
    std::string failure;
  };

  std::atomic<const char*> soname_;
  SymbolScope scope_;
  Ready ready_;
  std::once_flag once_;
  std::atomic<const Loaded*> loaded_{nullptr};
};

// Runs `load` (opening libraries ahead of their first use) on a thread of its own from
// construction; the destructor waits for it, so the thread never outlives its owner. When no
// thread can be started nothing runs here, and each library opens on its first use instead.
// Made and destroyed on one thread.
class LoadAhead {
 public:
  explicit LoadAhead(std::function<void()> load);
  ~LoadAhead();
  LoadAhead(const LoadAhead&) = delete;
  LoadAhead& operator=(const LoadAhead&) = delete;

 private:
  std::thread thread_;
};

}  // namespace platform

// Declares the table `Api` of the functions FUNCTIONS lists (an X-macro naming each function
// once): one pointer per function, named and typed as the function, null until found.
#define KESTRIM_LIBRARY_POINTER_(name) decltype(&::name) name = nullptr;
#define KESTRIM_LIBRARY_FIND_(name) find(#name, name);
#define KESTRIM_LIBRARY_TABLE(Api, FUNCTIONS)         \
  struct Api {                                        \
    FUNCTIONS(KESTRIM_LIBRARY_POINTER_)               \
    void Fill(::platform::SymbolFinder& find) {       \
      FUNCTIONS(KESTRIM_LIBRARY_FIND_)                \
    }                                                 \
  };
