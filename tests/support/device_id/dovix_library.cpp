/*
 * Places copies of the test device-id library and drives the loaded copy through its exported
 * control functions, each looked up by name at call time. LibraryFolder points the device-id code
 * at a fresh sandbox folder while it lives and clears that setting when it goes.
 */
#include "tests/support/device_id/dovix_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/paths/product_paths.h"
#include "sysinfo/device_id/dovix_vorn.h"
#include "tests/fixtures/dovix/dovix_control.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;

namespace testing_support {

fs::path DovixLibrary::Place(const fs::path& folder, const std::string& variant, mode_t mode) {
  fs::create_directories(folder);
  const fs::path target = folder / "dovix.dll";
  // An existing dovix.dll is overwritten, so variants can be swapped in the same folder; chmod
  // then sets `mode` exactly, whatever the umask or the source file's bits.
  fs::copy_file(LibPath(variant + ".dll"), target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), mode);
  return target;
}

DovixLibrary::DovixLibrary(const fs::path& file) {
  // RTLD_NOW resolves every symbol at load, so an incomplete library fails here rather than at a
  // later control call.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the test library: ") + dlerror());
}

DovixLibrary::~DovixLibrary() { Join(); }

template <typename F>
F DovixLibrary::Fn(const char* name) {
  // Looked up again on every call; a missing export throws instead of calling through a null
  // pointer.
  auto fn = reinterpret_cast<F>(dlsym(handle_, name));
  if (fn == nullptr) throw std::runtime_error(std::string("test library lacks ") + name);
  return fn;
}

void DovixLibrary::SetIds(const std::string& first, const std::string& second) {
  Fn<dovix_fixture_set_ids_fn>("dovix_fixture_set_ids")(first.c_str(), second.c_str());
}
void DovixLibrary::FailInit(int count, int code) { Fn<dovix_fixture_fail_init_fn>("dovix_fixture_fail_init")(count, code); }
void DovixLibrary::FailRead(int count) { Fn<dovix_fixture_fail_read_fn>("dovix_fixture_fail_read")(count); }
void DovixLibrary::SetUnterminated(bool on) {
  Fn<dovix_fixture_set_unterminated_fn>("dovix_fixture_set_unterminated")(on ? 1 : 0);
}
void DovixLibrary::SetAsync(int delay_ms, int answers) {
  Fn<dovix_fixture_set_async_fn>("dovix_fixture_set_async")(delay_ms, answers);
}
void DovixLibrary::Join() { Fn<dovix_fixture_join_fn>("dovix_fixture_join")(); }
int DovixLibrary::Calls(const std::string& name) { return Fn<dovix_fixture_calls_fn>("dovix_fixture_calls")(name.c_str()); }
// Both last-init readers use one export, selecting the app key with 0 and the parameters with 1.
std::string DovixLibrary::LastAppKey() { return Fn<dovix_fixture_last_init_fn>("dovix_fixture_last_init")(0); }
std::string DovixLibrary::LastParams() { return Fn<dovix_fixture_last_init_fn>("dovix_fixture_last_init")(1); }
int DovixLibrary::LastFlag() { return Fn<dovix_fixture_last_flag_fn>("dovix_fixture_last_flag")(); }

LibraryFolder::LibraryFolder() : path_(SandboxRootOfTest() / "installer") {
  base::ProductPaths::Instance().Init("Kestrim");
  // create_directories leaves the mode to the umask, so it is set to 0755 next.
  fs::create_directories(path_);
  ::chmod(path_.c_str(), 0755);
  SetDeviceIdLibraryFolder(path_.string());
}

LibraryFolder::~LibraryFolder() { SetDeviceIdLibraryFolder(""); }

}  // namespace testing_support
