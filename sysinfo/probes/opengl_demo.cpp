/*
 * Decides on the calling thread whether the checker may run and packs its registry key and path
 * into a CheckerRun; Execute then runs it and stores the exit code. A stored 0 skips the run. The
 * file must pass IsTrustedProductProgram, and a real run also needs a non-root interactive user.
 * GetOpenglDemoResult returns any stored value and otherwise starts Execute on a detached thread,
 * while RunOpenglChecker runs it inline. Both share g_run_once, so only the first of them called
 * in a process can run anything. RunState lets tests wait for the detached run.
 */
#include "sysinfo/probes/opengl_demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "platform/identity.h"
#include "platform/process/launch.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;
using base::Hive;

constexpr const char* kValueName = "OpenglDemoResult";

// Once either entry point has passed through this flag, the other skips preparation and the run,
// even when nothing ran.
std::once_flag g_run_once;

// The background run's end, for tests. Never destroyed: the detached thread may still end
// while the process exits.
struct RunState {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
};
RunState& State() {
  static RunState* state = new RunState();
  return *state;
}

std::string EnvKey() { return base::ProductPaths::Instance().EnvRegistryKey(); }

// The qword is truncated to 32 bits. Execute sign-extends before writing, so an exit code of
// 0xFFFFFFFF is stored as all ones and reads back as -1.
std::int32_t ReadStored(const std::string& key, std::int64_t fallback) {
  return static_cast<std::int32_t>(
      base::RegReadQwordAsUser(Hive::kLocalMachine, key, kValueName, static_cast<std::uint64_t>(fallback)));
}

bool SafeOwner(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }

// When /proc/self/exe cannot be stat'ed this gives 0, so only root-owned checkers and folders
// pass.
uid_t ExecutableOwner() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return 0;
  return st.st_uid;
}

// What a run needs, decided on the calling thread: the background run must not reach for the
// process's singletons (paths, logger), which go away while the process exits.
struct CheckerRun {
  std::string key;
  fs::path checker;
};

std::optional<CheckerRun> PrepareRun(bool real_runner) {
  CheckerRun run{EnvKey(), {}};
  // With fallback 1 a missing value does not stop the run; only a stored 0 does.
  if (ReadStored(run.key, 1) == 0) return std::nullopt;
  const fs::path folder = base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, false);
  run.checker = folder / kOpenglCheckerName;
  struct stat st {};
  if (folder.empty() || ::lstat(run.checker.c_str(), &st) != 0) return std::nullopt;
  if (!IsTrustedProductProgram(run.checker, ExecutableOwner())) {
    base::WriteLogLine("{} is not a trusted program, not run", run.checker.string());
    return std::nullopt;
  }
  // Only the real runner needs an interactive user; a test runner skips this check.
  if (real_runner && platform::GetInteractiveUser().uid == 0) {
    base::WriteLogLine("no interactive user other than root, {} not run", run.checker.string());
    return std::nullopt;
  }
  return run;
}

std::int32_t Execute(const CheckerRun& run, const OpenglCheckerRunner& runner) {
  const std::uint32_t code = runner ? runner(run.checker) : RunCheckerAsUser(run.checker);
  const auto result = static_cast<std::int32_t>(code);
  base::RegWriteQwordAsUser(Hive::kLocalMachine, run.key, kValueName,
                            static_cast<std::uint64_t>(static_cast<std::int64_t>(result)));
  return result;
}

}  // namespace

// lstat is used, so a symbolic link is not a regular file and fails. The folder is checked with
// stat, and a bare file name is judged by the current folder.
bool IsTrustedProductProgram(const fs::path& file, uid_t owner) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!SafeOwner(st.st_uid, owner) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  struct stat dir {};
  const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (::stat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  return SafeOwner(dir.st_uid, owner) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t RunCheckerAsUser(const fs::path& checker) {
  if (platform::GetInteractiveUser().uid == 0) return 5;  // access denied: never as root
  platform::process::LaunchOptions options;
  options.program = checker.string();
  options.directory = checker.parent_path();
  options.as_interactive_user = true;
  platform::process::LaunchResult started = platform::process::Launch(options);
  if (started.error != 0) return started.error;
  return started.process.Wait(platform::process::kInfinite);
}

std::int32_t RunOpenglChecker(const OpenglCheckerRunner& runner) {
  std::int32_t result = 0;
  // This runs on the caller's thread. The result stays 0 when the flag was already spent or
  // preparation refused.
  std::call_once(g_run_once, [&] {
    if (const auto run = PrepareRun(!runner)) result = Execute(*run, runner);
  });
  return result;
}

std::int32_t GetOpenglDemoResult(const OpenglCheckerRunner& runner) {
  const std::int32_t stored = ReadStored(EnvKey(), kOpenglResultUnknown);
  if (stored != kOpenglResultUnknown) return stored;
  // The run and its thread happen at most once per process, whichever asks first.
  std::call_once(g_run_once, [&] {
    const auto run = PrepareRun(!runner);
    if (!run) return;
    RunState& state = State();
    {
      std::lock_guard lock(state.mutex);
      state.running = true;
    }
    try {
      // The thread copies the run and the runner. The state is a leaked heap object, so the
      // reference stays valid while the process exits.
      std::thread([run = *run, runner, &state] {
        Execute(run, runner);
        std::lock_guard lock(state.mutex);
        state.running = false;
        state.wake.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      base::WriteLogLine("start opengl checker thread failed: {}", e.what());
      std::lock_guard lock(state.mutex);
      state.running = false;
    }
  });
  // This is returned even when this call started the run; only a later call sees the stored
  // result.
  return kOpenglResultUnknown;
}

void WaitForOpenglCheckerForTest() {
  RunState& state = State();
  std::unique_lock lock(state.mutex);
  state.wake.wait(lock, [&] { return !state.running; });
}

}  // namespace sysinfo
