#include "base/process/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/log/logger.h"
#include "platform/process/launch.h"

namespace base {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// "scheme:rest" with an RFC 3986 scheme; a Linux path never looks like that unless it holds a
// colon before any '/', which a caller then writes as "./name".
bool IsUrl(const std::string& file) {
  const auto colon = file.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  if (!std::isalpha(static_cast<unsigned char>(file[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(file[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// True when `file` names something exec can run: a path to an executable regular file, or a
// bare name (searched on PATH).
bool IsProgram(const std::string& file) {
  if (file.find('/') == std::string::npos) return true;
  struct stat st {};
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

uint32_t Finish(proc::LaunchResult started, bool wait, uint32_t timeout_ms) {
  if (started.error != 0) return started.error;
  if (!wait) return 0;  // the handle goes to the reaper
  return started.process.Wait(timeout_ms);
}

}  // namespace

uint32_t ShellExecuteAndWait(const std::string& file, const std::vector<std::string>& parameters, bool wait,
                             const fs::path& directory, uint8_t /*show*/, uint32_t timeout_ms) {
  proc::LaunchOptions options;
  options.directory = directory;
  if (!IsUrl(file) && IsProgram(file)) {
    options.program = file;
    options.args = parameters;
  } else {
    if (!IsUrl(file)) {
      struct stat st {};
      if (stat(file.c_str(), &st) != 0) return proc::Win32FromErrno(errno);
    }
    options.program = "xdg-open";
    options.args = {file};
    options.as_interactive_user = true;
  }
  return Finish(proc::Launch(options), wait, timeout_ms);
}

uint32_t ShellOpenAndWait(const std::string& file, const std::vector<std::string>& parameters,
                          const fs::path& directory) {
  return ShellExecuteAndWait(file, parameters, true, directory, kShowNormal, 5000);
}

uint32_t RunAsRestrictedUser(const std::string& path, const std::vector<std::string>& arguments,
                             uint32_t* exit_code) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return proc::kErrorFileNotFound;
  proc::LaunchOptions options;
  options.program = path.find('/') == std::string::npos ? "./" + path : path;
  options.args = arguments;
  options.as_interactive_user = true;
  proc::LaunchResult started = proc::Launch(options);
  if (started.error != 0) return started.error;
  const uint32_t code = started.process.Wait(5000);
  if (exit_code) *exit_code = code;
  return 0;
}

uint32_t RegisterComServer(const std::string& dll_path) {
  // Linux has no COM: a "regsvr32" found on PATH would be an unknown program run as root.
  WriteLogLine("regsvr32 /s {}: no COM registration on this system, skipped", dll_path);
  return 0xFFFFFFFF;
}

}  // namespace base
