#include "tests/e2e/root_run/private_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/sandbox.h"

namespace root_run {
namespace fs = std::filesystem;

namespace {

// A step of the set-up; the first that fails says why.
class Steps {
 public:
  bool Ok() const { return ok_; }
  const Entry& entry() const { return entry_; }

  // `refusal`: a failure there means the system does not let this process make the machine.
  void Check(bool done, const std::string& what, bool refusal = false) {
    if (!ok_ || done) return;
    ok_ = false;
    entry_.refused = refusal && (errno == EPERM || errno == EACCES || errno == ENOSYS || errno == EINVAL);
    entry_.why = what + ": " + std::strerror(errno);
  }

  void Tmpfs(const fs::path& at, const std::string& options) {
    Check(mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0,
          "mount tmpfs on " + at.string(), true);
  }

  // A folder inside a fresh tmpfs or an overlay (one that exists is left as it is).
  void Folder(const fs::path& at, mode_t mode) {
    if (!ok_) return;
    Check(mkdir(at.c_str(), mode) == 0 || errno == EEXIST, "make " + at.string());
  }

 private:
  bool ok_ = true;
  Entry entry_;
};

// The folders the machine makes afresh, with their modes.
const std::vector<std::pair<fs::path, std::string>>& FreshFolders() {
  static const auto* const folders = new std::vector<std::pair<fs::path, std::string>>{
      {"/opt", "0755"}, {"/run", "0755"}, {"/home", "0755"}, {"/root", "0700"}, {"/tmp", "1777"},
      {"/dev/shm", "1777"}};
  return *folders;
}

// A folder held before the fresh folders cover it, bound back where it was afterwards.
struct Held {
  fs::path path;
  int fd;
  bool writable;
  mode_t steps;  // the mode of the folders made on its way
};

// Whether `path` lies below `folder` (and is not `folder` itself).
bool Below(const fs::path& path, const fs::path& folder) {
  const fs::path rest = path.lexically_relative(folder);
  return !rest.empty() && rest != "." && *rest.begin() != "..";
}

std::string AccountsText(const std::vector<Account>& accounts) {
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    const std::size_t third = line.find(':', second + 1);
    if (first == std::string::npos || second == std::string::npos || third == std::string::npos) continue;
    const bool taken = std::any_of(accounts.begin(), accounts.end(), [&](const Account& account) {
      return line.substr(0, first) == account.name ||
             line.substr(second + 1, third - second - 1) == std::to_string(account.uid);
    });
    if (!taken) out << line << '\n';
  }
  for (const Account& account : accounts) {
    out << account.name << ":x:" << account.uid << ':' << account.gid << ":Kestrim test user:" << account.home.string()
        << ":/bin/sh\n";
  }
  return out.str();
}

}  // namespace

fs::path RuntimeFolder(const Account& account) { return fs::path("/run/user") / std::to_string(account.uid); }

std::vector<fs::path> BuildFolders() {
  return {testing_support::BinPath("").parent_path(), testing_support::LibPath("").parent_path(),
          testing_support::SourcePath("").parent_path()};
}

namespace {

// Makes the caller the first process of a process namespace of its own: the caller stays outside
// and only waits (ending as the machine's process ends, or with it), its child is the namespace's
// init, which reaps every orphan of the machine, and init's child returns from here as the
// machine's process. The machine's processes then see only each other in its /proc (the
// installer's look for the person's session, or for a running store, finds no other test's
// processes of the same uid), and a program that leaves a child behind leaves no zombie. False
// in the caller when the namespace cannot be made.
bool BecomeFirstOfOwnProcesses() {
  if (unshare(CLONE_NEWPID) != 0) return false;
  const pid_t init = fork();
  if (init < 0) return false;
  auto end_as = [](int status) {
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 78);
  };
  if (init > 0) {
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    end_as(status);
  }
  // The namespace's init: nothing of the machine outlives the caller.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t machine = fork();
  if (machine < 0) _exit(78);
  if (machine > 0) {
    for (;;) {
      int status = 0;
      const pid_t ended = wait(&status);
      if (ended == machine) end_as(status);
      if (ended < 0 && errno != EINTR) _exit(78);
    }
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  return true;
}

}  // namespace

Entry EnterPrivateMachine(const Account& account, const fs::path& keep, const fs::path& scratch,
                          const std::vector<fs::path>& reachable, const std::vector<Account>& others) {
  Steps s;
  s.Check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)", true);
  s.Check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private", true);
  // The machine's own processes, and a /proc that shows them alone.
  if (s.Ok()) s.Check(BecomeFirstOfOwnProcesses(), "a process namespace of its own", true);
  if (s.Ok()) {
    s.Check(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mount the machine's /proc",
            true);
  }
  // The test's own files and the reachable folders, held before the fresh folders cover them.
  std::vector<Held> kept;
  auto hold = [&](const fs::path& path, bool writable, mode_t steps) {
    const int fd = s.Ok() ? open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    s.Check(fd >= 0 || (!writable && errno == ENOENT), "open " + path.string());
    if (fd >= 0) kept.push_back({path, fd, writable, steps});
  };
  for (const fs::path& folder : reachable) {
    const fs::path path = folder.lexically_normal();
    const bool inside = std::any_of(reachable.begin(), reachable.end(), [&](const fs::path& other) {
      return Below(path, other.lexically_normal());
    });
    const bool held = std::any_of(kept.begin(), kept.end(), [&](const Held& h) { return h.path == path; });
    if (!inside && !held) hold(path, false, 0755);
  }
  hold(keep.lexically_normal(), true, 0700);  // bound after the reachable folders, so also inside one

  // The machine's own files: the account table and the overlays' upper layers.
  s.Tmpfs(scratch, "mode=0700");
  if (s.Ok()) {
    std::vector<Account> accounts = others;
    accounts.insert(accounts.begin(), account);
    std::ofstream(scratch / "passwd") << AccountsText(accounts);
    s.Check(chmod((scratch / "passwd").c_str(), 0644) == 0, "write the account table");
  }

  // Folders that hold the system's own files too: those read as they are, what is written goes
  // to a fresh tmpfs.
  for (const char* folder : {"/var/lib", "/usr/local/share"}) {
    const fs::path layer = scratch / fs::path(folder).relative_path().string();
    s.Folder(layer.parent_path().parent_path(), 0700);
    s.Folder(layer.parent_path(), 0700);
    s.Folder(layer, 0700);
    s.Folder(layer / "upper", 0755);
    s.Folder(layer / "work", 0700);
    const std::string options = "lowerdir=" + std::string(folder) + ",upperdir=" + (layer / "upper").string() +
                                ",workdir=" + (layer / "work").string();
    if (s.Ok()) {
      s.Check(mount("overlay", folder, "overlay", 0, options.c_str()) == 0, std::string("mount overlay on ") + folder,
              true);
    }
  }
  // The folders the installer writes, fresh: program files, the data folder, the machine's
  // registry and tables, the menus, the Global and Local namespaces below /run, shared memory,
  // the temporary folder, root's home (pkexec's HOME) and the homes.
  for (const auto& [folder, mode] : FreshFolders()) {
    std::string fresh_mode = mode;
    // Anyone may pass a fresh folder that a reachable one lies below.
    for (const Held& held : kept) {
      if (Below(held.path, folder) && !held.writable && fresh_mode == "0700") fresh_mode = "0711";
    }
    s.Tmpfs(folder, "mode=" + fresh_mode);
  }
  for (const char* folder : {"/var/lib/KestrimData", "/var/lib/quorvix", "/usr/local/share/applications"}) {
    s.Folder(folder, 0755);
    s.Tmpfs(folder, "mode=0755");
  }
  // The held folders, back where they were when a fresh folder covered them.
  for (const Held& held : kept) {
    const auto fresh = std::find_if(FreshFolders().begin(), FreshFolders().end(),
                                    [&](const auto& folder) { return Below(held.path, folder.first); });
    if (fresh == FreshFolders().end()) continue;
    fs::path step = fresh->first;
    for (const fs::path& part : held.path.lexically_relative(fresh->first)) s.Folder(step /= part, held.steps);
    if (!s.Ok()) break;
    const std::string source = "/proc/self/fd/" + std::to_string(held.fd);
    s.Check(mount(source.c_str(), held.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
            "bind " + held.path.string(), true);
    if (s.Ok() && !held.writable) {
      s.Check(mount(nullptr, held.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
              "make " + held.path.string() + " read-only", true);
    }
  }
  for (const Held& held : kept) {
    if (held.fd >= 0) close(held.fd);
  }

  // The user's home and runtime folder, the user's own, 0700.
  const std::string users = "mode=0700,uid=" + std::to_string(account.uid) + ",gid=" + std::to_string(account.gid);
  for (const fs::path& folder : {account.home, RuntimeFolder(account)}) {
    s.Folder(folder.parent_path(), 0755);
    s.Folder(folder, 0700);
    s.Tmpfs(folder, users);
  }
  if (s.Ok()) {
    s.Check(mount((scratch / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0,
            "bind the account table on /etc/passwd", true);
  }
  // Anything else the run would write fails instead of reaching the machine.
  if (s.Ok()) {
    s.Check(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0, "remount / read-only", true);
  }
  Entry entry = s.entry();
  entry.done = s.Ok();
  return entry;
}

}  // namespace root_run
