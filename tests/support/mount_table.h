// A mount table of the test's making: chosen folders lie on mounts of their own, of the kinds a
// test needs (another user's FUSE, the kernel's, a network share), without mounting anything.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file/trusted_file_system.h"

namespace testing_support {

struct FakeMount {
  std::filesystem::path folder;      // what lies on it: this folder (by device and inode)
  std::string fs_type;               // "fuse.person", "cgroup2", "nfs4"
  std::string super_options = "rw";  // "rw,user_id=1000,group_id=1000"
};

// While it lives, every folder of `mounts` is the root of a mount of its own (ids 2, 3, ...)
// and every other descriptor lies on an ext4 disk (id 1). The table lists them in that order.
std::unique_ptr<platform::ScopedMountTableFake> FakeMounts(const std::vector<FakeMount>& mounts);

// The table line of a mount, for tables a test writes itself.
std::string MountLine(int id, int parent, const std::filesystem::path& mount_point, const std::string& fs_type,
                      const std::string& super_options = "rw");

}  // namespace testing_support
