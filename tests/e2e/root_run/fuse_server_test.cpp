// The person's FUSE server as the flows read it: what its record tells of root's calls. A file
// of the person's replaced or unlinked while the person holds it open is only hidden by libfuse,
// which unlinks it at its last release, a request the kernel sends as uid 0: no call of root's.
// Root's own unlink on the mount still is one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/root_run/fuse_mount.h"
#include "tests/e2e/root_run/private_machine.h"
#include "tests/e2e/root_run/root_run_fixture.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"

namespace {
namespace fs = std::filesystem;

// In the private machine: the person hides two files of theirs (one replaced by a rename, one
// unlinked, each while open), then root unlinks a file there. What the server recorded goes to
// `keep`/record.txt. 0 when done, 77 when the machine gives no FUSE mount, else what failed.
int HideAndUnlink(const fs::path& keep) {
  const root_run::Account& person = root_run::kUser;
  const fs::path folder = "/run/kestrim-fuse-test";
  const fs::path point = folder / "mount";
  const fs::path backing = folder / "backing";
  const fs::path record = folder / "record.txt";
  fs::create_directories(point);
  fs::create_directories(backing);
  fs::permissions(folder, fs::perms(0755));
  std::ofstream(record).close();
  if (chown(backing.c_str(), person.uid, person.gid) != 0 || chown(record.c_str(), person.uid, person.gid) != 0) {
    return 10;
  }
  std::string why;
  std::optional<root_run::FuseMount> mount =
      root_run::MountAsThePerson(person, point, backing, record, {"--truthful"}, keep / "server.txt", &why);
  if (!mount) {
    std::ofstream(keep / "why.txt") << why;
    return why.starts_with("no FUSE mount") ? 77 : 11;
  }
  const bool hidden = root_run::AsUser(person, [&] {
    for (const char* name : {"replaced", "unlinked", "roots"}) std::ofstream(point / name) << name;
    const int replaced = open((point / "replaced").c_str(), O_RDONLY);
    const int unlinked = open((point / "unlinked").c_str(), O_RDONLY);
    std::ofstream(point / "newer") << "newer";
    const bool done = replaced >= 0 && unlinked >= 0 &&
                      std::rename((point / "newer").c_str(), (point / "replaced").c_str()) == 0 &&
                      unlink((point / "unlinked").c_str()) == 0;
    close(replaced);
    close(unlinked);
    return done;
  });
  if (!hidden) return 12;
  // The releases come after the closes, from the kernel: wait for both hidden files' unlinks.
  const auto unlinks = [&] {
    const std::string seen = testing_support::ReadText(record);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = seen.find("unlink /.fuse_hidden", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  const bool released = testing_support::WaitUntil([&] { return unlinks() >= 2; }, root_run::InMachine());
  const int roots = unlink((point / "roots").c_str());
  root_run::Unmount(*mount);
  std::ofstream(keep / "record.txt") << testing_support::ReadText(record);
  return !released ? 13 : roots != 0 ? 14 : 0;
}

TEST(RootRunFuseServer, LibfusesOwnUnlinkAtAReleaseIsNoCallOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private mount namespace and a FUSE mount";
  const fs::path keep = testing_support::SandboxRootOfTest() / "fuse-server-test";
  fs::create_directories(keep / "machine");
  const pid_t machine = fork();
  ASSERT_GE(machine, 0);
  if (machine == 0) {
    const root_run::Entry entry = root_run::EnterPrivateMachine(root_run::kUser, keep, keep / "machine");
    if (!entry.done) {
      std::ofstream(keep / "why.txt") << "no private machine: " << entry.why;
      _exit(entry.refused ? 77 : 78);
    }
    _exit(HideAndUnlink(keep));
  }
  const std::optional<int> code = root_run::WaitFor(machine, testing_support::TimeLeft());
  ASSERT_TRUE(code) << "the private machine did not end";
  if (*code == 77) GTEST_SKIP() << testing_support::ReadText(keep / "why.txt");
  const std::string record = testing_support::ReadText(keep / "record.txt");
  ASSERT_EQ(*code, 0) << "12: the person could not hide the files, 13: libfuse unlinked no hidden file, "
                         "14: root's unlink failed\n"
                      << testing_support::ReadText(keep / "why.txt") << record;

  std::vector<std::string> unlinks;
  for (const std::string& line : root_run::RootsCallsSeen(record)) {
    if (line.starts_with("unlink ")) unlinks.push_back(line);
  }
  EXPECT_EQ(unlinks, std::vector<std::string>{"unlink /roots uid=0"}) << record;
}

}  // namespace
