#include "base/system/module.h"

#include "platform/identity.h"

namespace base {

std::filesystem::path GetModuleFilePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

std::string GetModuleFileNameOnly() { return GetModuleFilePath().filename().string(); }

bool IsProcessElevated() { return platform::IsElevated(); }

}  // namespace base
