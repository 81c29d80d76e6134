// A FUSE mount as an ordinary user makes one with fusermount3 (with "allow_other" or without), inside the
// private machine (private_machine.h): root (the test) opens /dev/fuse and mounts it as
// fusermount3 would, naming the person as the mount's owner ("user_id=<uid>"), and hands the
// descriptor to the tests' own FUSE server (tests/fixtures/fuse-server) running as the person.
// The machine's mount table then shows what an ordinary user's mount shows. The server says every
// entry is root's with a mode only root may write, writes through to `backing`, and can swap a
// file's bytes after its first whole read or hold named calls unanswered (its arguments, `args`);
// what it saw goes to `record`, a line a call.
//
// Called from the machine's single thread; the server ends with the process that mounted it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/root_run/private_machine.h"

namespace root_run {

struct FuseMount {
  std::filesystem::path point;
  pid_t server = -1;
};

// Mounts the server over `point` (a folder that exists) for `person`, serving `backing` (the
// person's folder), the server's output appended to `output`. Without `allow_other` only the
// person's own processes may use the mount (root included, the kernel refuses everyone else).
// Nothing, with `why` said, when the machine gives no FUSE mount.
std::optional<FuseMount> MountAsThePerson(const Account& person, const std::filesystem::path& point,
                                          const std::filesystem::path& backing, const std::filesystem::path& record,
                                          const std::vector<std::string>& args, const std::filesystem::path& output,
                                          std::string* why, bool allow_other = true);

// Ends the server (a held call then fails with ENOTCONN) and takes the mount away.
void Unmount(FuseMount& mount);

// Ends the server alone: the mount stays in the table, and nothing waits on it any more.
void EndServer(FuseMount& mount);

// The calls of root's (uid 0) in the server's `record`, a line each. A release names no caller:
// the kernel sends it, as uid 0, once the last descriptor of an open file is gone, whoever held
// it; and libfuse's own unlink of a file it hid ("hidden unlink"), at that release, is none either.
std::vector<std::string> RootsCallsSeen(const std::string& record);

}  // namespace root_run
