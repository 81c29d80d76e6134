#include "platform/library/on_demand_library.h"

#include <dlfcn.h>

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

}  // namespace platform
