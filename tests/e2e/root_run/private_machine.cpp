#include "tests/e2e/root_run/private_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

std::string AccountsText(const Account& account) {
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    const std::size_t third = line.find(':', second + 1);
    if (first == std::string::npos || second == std::string::npos || third == std::string::npos) continue;
    if (line.substr(0, first) == account.name ||
        line.substr(second + 1, third - second - 1) == std::to_string(account.uid)) {
      continue;
    }
    out << line << '\n';
  }
  out << account.name << ":x:" << account.uid << ':' << account.gid << ":Kestrim test user:" << account.home.string()
      << ":/bin/sh\n";
  return out.str();
}

}  // namespace

fs::path RuntimeFolder(const Account& account) { return fs::path("/run/user") / std::to_string(account.uid); }

Entry EnterPrivateMachine(const Account& account, const fs::path& keep, const fs::path& scratch) {
  Steps s;
  s.Check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)", true);
  s.Check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private", true);
  const int kept = s.Ok() ? open(keep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  s.Check(kept >= 0, "open " + keep.string());

  // The machine's own files: the account table and the overlays' upper layers.
  s.Tmpfs(scratch, "mode=0700");
  if (s.Ok()) {
    std::ofstream(scratch / "passwd") << AccountsText(account);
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
  for (const auto& [folder, mode] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/opt", "0755"}, {"/run", "0755"}, {"/home", "0755"}, {"/root", "0700"}, {"/tmp", "1777"},
           {"/dev/shm", "1777"}}) {
    s.Tmpfs(folder, std::string("mode=") + mode);
  }
  for (const char* folder : {"/var/lib/KestrimData", "/var/lib/quorvix", "/usr/local/share/applications"}) {
    s.Folder(folder, 0755);
    s.Tmpfs(folder, "mode=0755");
  }
  // The test's own files, back where they were when the fresh /tmp covered them.
  const fs::path in_tmp = keep.lexically_relative("/tmp");
  if (!in_tmp.empty() && *in_tmp.begin() != "..") {
    fs::path step = "/tmp";
    for (const fs::path& part : in_tmp) s.Folder(step /= part, 0700);
  }
  if (s.Ok()) {
    const std::string held = "/proc/self/fd/" + std::to_string(kept);
    s.Check(mount(held.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind " + keep.string(), true);
  }
  if (kept >= 0) close(kept);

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
