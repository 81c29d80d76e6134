// Re-running the installer as root when an ordinary user starts it.
//
// The installer needs root (effective uid 0). Started by another user outside a sandbox root, it
// runs itself again as `pkexec /usr/bin/env NAME=value … <executable> ARGS` and ends with that
// run's exit code. pkexec clears the environment, so the variables the window needs to reach the
// user's display and session bus are carried across as arguments of `env`, each one only when it
// is set and not empty. Every value is one argv entry: nothing goes through a shell.
//
// When pkexec is missing, cannot start, or is refused (its exit codes 126 and 127), the reason
// goes to the error stream and the exit code is not 0. Called once, on the main thread, before
// start-up writes anything (log, registry).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

// The window's display and session variables, in the order they are passed on.
inline constexpr std::array<const char*, 5> kElevationCarriedVariables = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

// Exit codes of a run that could not be re-executed as root.
inline constexpr int kElevationRefused = 126;  // refused, failed, or not runnable from its path
inline constexpr int kElevationMissing = 127;  // pkexec not found

// True when a run must be re-executed as root: no sandbox root and not already root.
bool NeedsElevation(bool sandboxed, uid_t effective_uid);

// The value of an environment variable, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The whole argv of the re-execution, "pkexec" first. Empty when the executable's path cannot
// be handed to `env`: not absolute, or holding "=" (env would take it for a variable).
std::vector<std::string> ElevationArgv(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                       const EnvLookup& env);

struct ElevationRun {
  bool started = false;      // false: pkexec could not be started
  uint32_t start_error = 0;  // the Win32 code of a failed start (kErrorFileNotFound: not found)
  int exit_code = 0;         // the exit code of pkexec (that of the elevated run)
};

// Runs the argv (its first entry looked up in PATH) and waits for it.
using ElevationRunner = std::function<ElevationRun(const std::vector<std::string>& argv)>;
ElevationRun RunAndWait(const std::vector<std::string>& argv);

struct ElevationFacts {
  bool sandboxed = false;
  uid_t effective_uid = 0;
  std::filesystem::path executable;
  EnvLookup env;
};

// Nothing when this process goes on by itself; otherwise the exit code this process ends with
// (the elevated run's, or that of a failure explained on `err`).
std::optional<int> RelaunchElevated(const ElevationFacts& facts, const std::vector<std::string>& args,
                                    std::ostream& err, const ElevationRunner& runner = RunAndWait);

// The same with this process's facts: KESTRIM_SYSROOT, geteuid, /proc/self/exe, its environment.
std::optional<int> RelaunchElevatedIfNeeded(int argc, const char* const* argv, std::ostream& err);

}  // namespace platform
