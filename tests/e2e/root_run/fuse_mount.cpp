/*
 * Mounts a FUSE file system at `point` for `person` and serves it with a test server run as that
 * person, then tears it down. MountAsThePerson opens /dev/fuse, names its descriptor in the mount
 * options, hands it to the server, and waits until the record says "serving ". Unmount ends the
 * server before detaching the mount.
 */
#include "tests/e2e/root_run/fuse_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "tests/e2e/root_run/root_run_fixture.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace root_run {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<FuseMount> MountAsThePerson(const Account& person, const fs::path& point, const fs::path& backing,
                                          const fs::path& record, const std::vector<std::string>& args,
                                          const fs::path& output, std::string* why, bool allow_other) {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return std::nullopt;
  }
  // fusermount3's mount for an ordinary user (no "default_permissions": the server alone decides
  // who may do what).
  const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(person.uid) +
                              ",group_id=" + std::to_string(person.gid) + (allow_other ? ",allow_other" : "");
  // On failure the descriptor is closed here, since no server will take it.
  if (mount("kestrim-test", point.c_str(), "fuse.kestrim-test", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = "no FUSE mount at " + point.string() + ": " + std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  std::vector<std::string> argv = {testing_support::BinPath("kestrim-test-fuse").string(), "--backing", backing.string(),
                                   "--record", record.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("/dev/fd/" + std::to_string(fd));
  // The server alone holds the descriptor: once it ends, the mount answers nothing more.
  fcntl(fd, F_SETFD, 0);
  FuseMount made{point, StartAs(argv, {"PATH=/usr/bin:/bin"}, output, &person)};
  close(fd);
  // On a 30-second timeout the server's output is reported and Unmount also kills the server.
  if (!testing_support::WaitUntil(
          [&] { return testing_support::ReadText(record).find("serving ") != std::string::npos; }, 30s)) {
    *why = "the FUSE server did not start: " + testing_support::ReadText(output);
    Unmount(made);
    return std::nullopt;
  }
  return made;
}

void EndServer(FuseMount& mount) {
  // A value of zero or below would make kill signal this process's own group or every process it
  // may reach.
  if (mount.server <= 0) return;
  kill(-mount.server, SIGKILL);
  WaitFor(mount.server, 10s);
  // Marking it ended makes a second call do nothing.
  mount.server = -1;
}

void Unmount(FuseMount& mount) {
  EndServer(mount);
  // MNT_DETACH detaches even while files are still open; clearing the point makes a repeat call
  // harmless.
  if (!mount.point.empty()) umount2(mount.point.c_str(), MNT_DETACH);
  mount.point.clear();
}

std::vector<std::string> RootsCallsSeen(const std::string& record) {
  std::vector<std::string> calls;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "open /a uid=0" is kept; "release ... uid=0" and "hidden unlink ... uid=0"
    // are dropped.
    if (line.starts_with("release ") || line.starts_with("hidden unlink ")) continue;
    if (line.ends_with(" uid=0")) calls.push_back(line);
  }
  return calls;
}

}  // namespace root_run
