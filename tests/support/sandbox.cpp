/*
 * Creates a unique temporary root and exports it as KESTRIM_SYSROOT for the object's life, then
 * restores or unsets the earlier value and deletes the tree unless KESTRIM_KEEP_SANDBOX is set;
 * the path helpers prefer an environment override to the folder fixed at build time.
 */
#include "tests/support/sandbox.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "kestrim-sandbox-XXXXXX").string();
  // mkdtemp replaces the XXXXXX suffix in place, so afterwards `pattern` holds the folder it made.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a sandbox root");
  root_ = pattern;
  if (const char* old = std::getenv("KESTRIM_SYSROOT")) {
    previous_ = old;
    had_previous_ = true;
  }
  setenv("KESTRIM_SYSROOT", root_.c_str(), 1);
}

Sandbox::~Sandbox() {
  if (had_previous_) setenv("KESTRIM_SYSROOT", previous_.c_str(), 1);
  else unsetenv("KESTRIM_SYSROOT");
  std::error_code ec;
  if (std::getenv("KESTRIM_KEEP_SANDBOX") == nullptr) fs::remove_all(root_, ec);
}

std::filesystem::path BinPath(const std::string& name) {
  const char* dir = std::getenv("KESTRIM_BIN_DIR");
  return fs::path(dir ? dir : KESTRIM_BUILD_BIN_DIR) / name;
}

std::filesystem::path LibPath(const std::string& name) { return fs::path(KESTRIM_BUILD_LIB_DIR) / name; }

std::filesystem::path SourcePath(const std::string& relative) {
  const char* dir = std::getenv("KESTRIM_SOURCE_DIR");
  return fs::path(dir ? dir : KESTRIM_SOURCE_ROOT) / relative;
}

}  // namespace testing_support
