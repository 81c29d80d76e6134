#include "platform/library/on_demand_library.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

namespace platform {

void* SymbolFinder::Find(const char* name) {
  // The handle's own scope: the library, then its dependencies.
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr && failure_.empty()) failure_ = std::string(soname_) + " lacks " + name;
  return symbol;
}

void* OpenLibraryForGood(const char* soname, SymbolScope scope, std::string& failure) {
  void* handle = dlopen(soname, RTLD_NOW | (scope == SymbolScope::kGlobal ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) {
    const char* error = dlerror();
    failure = error != nullptr ? error : std::string("cannot load ") + soname;
  }
  return handle;
}

LoadAhead::LoadAhead(std::function<void()> load) {
  try {
    thread_ = std::thread(std::move(load));
  } catch (const std::system_error&) {
    // Each library opens on its first use instead.
  }
}

LoadAhead::~LoadAhead() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace platform
