#include "tests/support/path_look_trap.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <cstring>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

const std::vector<PathLookCall>& PathLookCalls() {
  static const std::vector<PathLookCall> calls = {
      {"stat", 0, false},       {"lstat", 0, false},      {"access", 0, false},     {"open", 0, false},
      {"statfs", 0, false},     {"readlink", 0, false},   {"newfstatat", 1, true},  {"statx", 1, true},
      {"faccessat", 1, true},   {"faccessat2", 1, true},  {"openat", 1, true},      {"openat2", 1, true},
      {"readlinkat", 1, true},
  };
  return calls;
}

namespace {

bool Below(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    const fs::path rest = path.lexically_relative(folder.lexically_normal());
    if (!rest.empty() && *rest.begin() != "..") return true;
  }
  return false;
}

// Reads each call the filter hands over: a path on the folders ends the process, any other call
// goes on as made. The process's own memory holds the path; its thread waits in the call.
void Watch(int notify_fd, std::vector<fs::path> folders, std::vector<int> path_args) {
  seccomp_notif* request = nullptr;
  seccomp_notif_resp* response = nullptr;
  if (seccomp_notify_alloc(&request, &response) != 0) _exit(120);
  for (int failures = 0;;) {
    std::memset(request, 0, sizeof *request);
    if (seccomp_notify_receive(notify_fd, request) != 0) {
      if (++failures > 1000) _exit(121);  // the listener is gone: the trapped calls would wait for ever
      continue;
    }
    failures = 0;
    int path_arg = -1;
    for (std::size_t i = 0; i < path_args.size(); i += 2) {
      if (path_args[i] == request->data.nr) path_arg = path_args[i + 1];
    }
    const auto* name = reinterpret_cast<const char*>(path_arg < 0 ? 0 : request->data.args[path_arg]);
    if (name != nullptr) {
      fs::path path(name);
      if (path.is_relative()) {
        char here[4096];
        path = fs::path(getcwd(here, sizeof here) != nullptr ? here : "/") / path;
      }
      if (Below(path.lexically_normal(), folders)) kill(getpid(), SIGSYS);
    }
    response->id = request->id;
    response->val = 0;
    response->error = 0;
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    seccomp_notify_respond(notify_fd, response);
  }
}

}  // namespace

bool DieAtALookByPath(const std::vector<fs::path>& folders) {
  // The death is the verdict: no core, and SIGSYS as the kernel's default has it.
  const rlimit no_core{0, 0};
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 || signal(SIGSYS, SIG_DFL) == SIG_ERR ||
      sigprocmask(SIG_UNBLOCK, &sys, nullptr) != 0) {
    return false;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  std::vector<int> path_args;  // pairs: the call's number, its path argument
  bool added = true;
  for (const PathLookCall& call : PathLookCalls()) {
    const int nr = seccomp_syscall_resolve_name(call.name);
    if (nr == __NR_SCMP_ERROR) continue;  // not a call of this machine
    // The folder argument is an int: only its low 32 bits count, however the caller widened it.
    const scmp_arg_cmp from_the_working_folder =
        SCMP_A0_64(SCMP_CMP_MASKED_EQ, 0xffffffffU, static_cast<uint32_t>(AT_FDCWD));
    added = added && (call.from_a_fd ? seccomp_rule_add(filter, SCMP_ACT_NOTIFY, nr, 1, from_the_working_folder)
                                     : seccomp_rule_add(filter, SCMP_ACT_NOTIFY, nr, 0)) == 0;
    path_args.insert(path_args.end(), {nr, call.path_arg});
  }
  // The watcher starts before the filter: a thread started later would be filtered too.
  std::promise<int> listener;
  std::thread watcher([fd = listener.get_future(), folders, path_args]() mutable {
    const int notify_fd = fd.get();
    if (notify_fd >= 0) Watch(notify_fd, folders, path_args);
  });
  const bool loaded = added && seccomp_load(filter) == 0;
  const int notify_fd = loaded ? seccomp_notify_fd(filter) : -1;
  listener.set_value(notify_fd);
  if (notify_fd < 0) {
    watcher.join();
    seccomp_release(filter);
    return false;
  }
  // The filter is kept: its release would close the watcher's descriptor.
  watcher.detach();
  return true;
}

}  // namespace testing_support
