// The desktop folder named by a user-dirs.dirs text: whatever it says, the folder found lies
// inside the home folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/folders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/user";
  for (const bool absolute : {false, true}) {
    const std::filesystem::path desktop = platform::DesktopInUserDirs(text, home, absolute);
    if (desktop.empty()) continue;
    const std::filesystem::path inside = desktop.lexically_normal().lexically_relative(home);
    if (inside.empty() || inside == "." || *inside.begin() == "..") __builtin_trap();
  }
  return 0;
}
