#include "platform/process/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file/root_tree.h"
#include "platform/identity.h"
#include "platform/process/user_session.h"

extern char** environ;

namespace platform::process {
namespace {

constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

enum Stage : int { kStageExec = 1, kStageDirectory = 2, kStageIdentity = 3 };

struct ChildReport {
  int stage;
  int error;
};

// execve does no PATH search and, unlike execvp, never hands a file to /bin/sh.
int ResolveProgram(const std::string& program, const char* path_var, std::string* resolved) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    *resolved = program;
    return 0;
  }
  std::string_view dirs = path_var && *path_var ? path_var : kDefaultPath;
  int err = ENOENT;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + program;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (access(candidate.c_str(), X_OK) == 0) {
          *resolved = std::move(candidate);
          return 0;
        }
        err = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return err;
}

// What the child needs, prepared by the parent: the child shares the parent's memory until it
// execs, so it must neither allocate nor write anything the parent owns.
struct ChildPlan {
  int report_fd;
  bool own_streams;  // 0 reads /dev/null; 1 and 2 go to output_fd, else /dev/null
  int output_fd;
  int program_fd;
  bool program_fd_inherited;
  int inherit_fd;
  bool no_new_privileges;
  bool own_session;
  int umask;  // -1 keeps ours
  bool switch_user;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t group_count;
  const char* directory;  // empty keeps ours
  const char* program;    // unused with program_fd
  char* const* argv;
  char* const* envp;
};

// The child's own code is left uninstrumented: sanitizer bookkeeping would write the parent's
// state (or poison a stack that is unmapped once the child is gone).
#define KESTRIM_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))

[[noreturn]] KESTRIM_CHILD_CODE void Report(int fd, int stage, int error) {
  const ChildReport report{stage, error};
  (void)!write(fd, &report, sizeof report);
  _exit(127);
}

// Runs on its own stack in the parent's memory while the calling thread waits (CLONE_VFORK).
// The identity switch uses the raw calls: glibc's wrappers would work through the parent's thread
// list (marking and signalling its threads); the child is one thread, so the raw call is enough.
KESTRIM_CHILD_CODE int ChildMain(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  int report_fd = plan.report_fd;
  // The inherited descriptor takes 3: the report pipe and the program move out of its way first.
  if (plan.inherit_fd >= 0 && report_fd == 3) report_fd = fcntl(3, F_DUPFD_CLOEXEC, 4);
  int program_fd = plan.program_fd;
  if (plan.inherit_fd >= 0 && program_fd == 3) program_fd = fcntl(3, F_DUPFD_CLOEXEC, 4);
  // Default signal handling, nothing inherited but the standard streams.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the terminal's reach before anything of the program runs.
  if (plan.own_session && syscall(SYS_setsid) < 0) Report(report_fd, kStageExec, errno);
  if (plan.own_streams) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // One that took a free standard slot would stay close-on-exec after dup2 onto itself.
    if (null_fd >= 0 && null_fd <= 2) null_fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
    const int out = plan.output_fd >= 0 ? plan.output_fd : null_fd;
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      Report(report_fd, kStageExec, errno);
    }
  }
  if (plan.inherit_fd >= 0) {
    // dup2 onto itself keeps the close-on-exec flag: clear it by hand then.
    if (plan.inherit_fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(plan.inherit_fd, 3) < 0) {
      Report(report_fd, kStageExec, errno);
    }
  }
  // Nothing else of ours beyond them reaches the program (but its own descriptor when inherited,
  // its flag cleared below): marked close-on-exec, so that the report pipe stays until the exec.
  const unsigned first_closed = plan.inherit_fd >= 0 ? 4U : 3U;
  if (syscall(SYS_close_range, first_closed, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    // A kernel without it: every descriptor the limit allows, one by one.
    struct rlimit limit {};
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) Report(report_fd, kStageExec, errno);
    for (rlim_t fd = first_closed; fd < limit.rlim_cur; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (plan.switch_user) {
    if (syscall(SYS_setgroups, plan.group_count, plan.groups) != 0) Report(report_fd, kStageIdentity, errno);
    if (syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) Report(report_fd, kStageIdentity, errno);
    if (syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) Report(report_fd, kStageIdentity, errno);
    if (getuid() != plan.uid || geteuid() != plan.uid) Report(report_fd, kStageIdentity, EPERM);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Report(report_fd, kStageIdentity, errno);
  } else if (plan.no_new_privileges && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    Report(report_fd, kStageIdentity, errno);
  }
  if (plan.umask >= 0) umask(static_cast<mode_t>(plan.umask));
  if (plan.directory[0] != '\0' && chdir(plan.directory) != 0) Report(report_fd, kStageDirectory, errno);
  if (plan.program_fd >= 0) {
    if (plan.program_fd_inherited && fcntl(program_fd, F_SETFD, 0) != 0) Report(report_fd, kStageExec, errno);
    fexecve(program_fd, plan.argv, plan.envp);
  } else {
    execve(plan.program, plan.argv, plan.envp);
  }
  Report(report_fd, kStageExec, errno);
}

// Generous: glibc's exec and path functions may use a few pages of it.
constexpr size_t kChildStackSize = 256 * 1024;

// ThreadSanitizer keeps its state in our memory and knows nothing of a clone that shares it: the
// child's calls would rewrite that state under the parent's threads. Its own fork interception
// takes a consistent copy, so a build under it starts children with a plain fork.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPlainFork = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kPlainFork = true;
#else
constexpr bool kPlainFork = false;
#endif
#else
constexpr bool kPlainFork = false;
#endif

// Starts ChildMain in a new process; returns its pid, or -1 with errno set.
pid_t StartChild(ChildPlan* plan, void* stack_top) {
  if constexpr (kPlainFork) {
    (void)stack_top;
    const pid_t pid = fork();
    if (pid == 0) _exit(ChildMain(plan));
    return pid;
  } else {
    return clone(ChildMain, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
  }
}

}  // namespace

LaunchResult Launch(const LaunchOptions& options) {
  LaunchResult result;

  // Everything the child needs is prepared here: the child may neither allocate nor call
  // anything that is not async-signal-safe.
  const bool for_user = options.as_interactive_user;
  InteractiveUser user;
  bool switch_user = false;
  std::vector<gid_t> groups;
  std::vector<std::string> env_store;
  if (for_user) {
    const std::optional<InteractiveUser> target = options.user ? options.user : UserForPrograms();
    // Nobody to start it for (root at a display no ordinary user serves): it does not run, as
    // root or as anyone.
    if (!target) {
      result.error = Win32FromErrno(EACCES);
      return result;
    }
    user = *target;
    if (geteuid() != user.uid) {
      if (geteuid() != 0) {
        result.error = Win32FromErrno(EPERM);
        return result;
      }
      // Without the user's own record there is no group to switch to: refuse rather than keep
      // root's.
      if (user.name.empty()) {
        result.error = Win32FromErrno(EACCES);
        return result;
      }
      switch_user = true;
      groups = UserGroups(user);
      if (!options.environment) env_store = UserSessionEnvironment(user);
    }
  }
  if (options.environment) env_store = *options.environment;
  const bool own_environment = switch_user || options.environment.has_value();
  std::vector<char*> envp;
  if (own_environment) {
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const char* path_var = nullptr;
  if (switch_user) {
    path_var = kDefaultPath;
  } else {
    path_var = std::getenv("PATH");
  }

  std::string resolved;
  if (options.program_fd >= 0) {
    if (options.program_fd <= 2) {  // a standard stream is never a program
      result.error = Win32FromErrno(EBADF);
      return result;
    }
  } else if (const int err = ResolveProgram(options.program, path_var, &resolved); err != 0) {
    result.error = Win32FromErrno(err);
    return result;
  }
  std::vector<std::string> arg_store;
  arg_store.push_back(options.program);
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string directory = options.directory.string();

  // Root's programs never get the terminal or files of whoever started root.
  std::optional<LaunchOptions::StandardStreams> streams = options.standard_streams;
  if (!streams && geteuid() == 0) streams = LaunchOptions::StandardStreams{};

  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    result.error = Win32FromErrno(errno);
    return result;
  }
  ChildPlan plan{
      .report_fd = report_pipe[1],
      .own_streams = streams.has_value(),
      .output_fd = streams ? streams->output_fd : -1,
      .program_fd = options.program_fd,
      .program_fd_inherited = options.program_fd_inherited,
      .inherit_fd = options.inherit_fd,
      .no_new_privileges = options.no_new_privileges,
      .own_session = options.own_session || (!for_user && geteuid() == 0),
      .umask = options.umask ? static_cast<int>(*options.umask) : -1,
      .switch_user = switch_user,
      .uid = user.uid,
      .gid = user.gid,
      .groups = groups.data(),
      .group_count = groups.size(),
      .directory = directory.c_str(),
      .program = resolved.c_str(),
      .argv = argv.data(),
      .envp = own_environment ? envp.data() : environ,
  };
  void* const stack = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int err = errno;
    close(report_pipe[0]);
    close(report_pipe[1]);
    result.error = Win32FromErrno(err);
    return result;
  }
  // A vfork-style child shares our memory until it execs, so neither the page tables nor the
  // pages of this large process are copied. Signals stay blocked until the child has reset its
  // handlers: none of ours may run in it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = StartChild(&plan, static_cast<char*>(stack) + kChildStackSize);
  // The child wrote this thread's errno; only a failed clone leaves a meaningful one.
  const int clone_errno = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Here the child has exec'd or exited: its stack is ours again.
  munmap(stack, kChildStackSize);
  close(report_pipe[1]);
  if (pid < 0) {
    close(report_pipe[0]);
    result.error = Win32FromErrno(clone_errno);
    return result;
  }

  ChildReport report{};
  ssize_t n;
  do {
    n = read(report_pipe[0], &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  close(report_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (report.stage) {
      case kStageDirectory: result.error = kErrorDirectory; break;
      case kStageIdentity: result.error = Win32FromErrno(EACCES); break;
      default: result.error = Win32FromErrno(report.error); break;
    }
    return result;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Cannot happen for our own unreaped child on a kernel with pidfds; never leave a zombie.
    const int err = errno;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.error = Win32FromErrno(err);
    return result;
  }
  result.process = Process::AdoptChild(pid, pidfd);
  return result;
}

LaunchResult LaunchFromRootFolder(const std::filesystem::path& folder, const std::filesystem::path& name,
                                  LaunchOptions options, std::string* why) {
  LaunchResult refused;
  refused.error = kErrorFileNotFound;
  const RootFolder held = RootFolder::Open(folder);
  const UniqueFd program = held.OpenProgram(name, why);
  if (!program) return refused;
  // Started by the path just checked, not from the descriptor: a script's interpreter gets its
  // program's path as "$0" and finds the program's folder from it (from a descriptor it would
  // get "/dev/fd/N"). That is sound because every step of the path, from "/" (or the sandbox
  // root) down to the file, was found a real folder or file that nobody but root can change, so
  // nobody else can put anything else under that path between the check and the start; the path
  // is the walked one, with no link and no way up, and still names the file checked. Handing
  // only a script's interpreter the path would copy the kernel's "#!" reading here and gain
  // nothing: the interpreter opens the script by that same path.
  const std::filesystem::path path = (held.path() / name).lexically_normal();
  struct stat checked {}, named {};
  if (::fstat(program.get(), &checked) != 0 || ::stat(path.c_str(), &named) != 0 ||
      checked.st_dev != named.st_dev || checked.st_ino != named.st_ino) {
    *why = path.string() + ": not the file checked";
    return refused;
  }
  options.program = path.string();
  options.program_fd = -1;
  if (!options.standard_streams) options.standard_streams = LaunchOptions::StandardStreams{};
  // A component's program runs as root: root's own environment and umask, nothing carried from
  // the person (a umask of 0 would leave what its "mkdir -p" and "cp" make open to everybody).
  if (!options.as_interactive_user) {
    if (!options.environment) options.environment = RootProgramEnvironment();
    if (!options.umask) options.umask = kRootProgramUmask;
  }
  return Launch(options);
}

}  // namespace platform::process
