/*
 * Builds a fake mount table with an ext4 root at id 1 and one line per requested folder at ids 2,
 * 3 and onward, and hands it to a ScopedMountTableFake together with a lookup that maps a
 * descriptor to a mount id by comparing its device and inode with each folder's, as stat saw them
 * when the table was built.
 */
#include "tests/support/mount_table.h"

#include <sys/stat.h>

#include <utility>

namespace testing_support {

std::string MountLine(int id, int parent, const std::filesystem::path& mount_point, const std::string& fs_type,
                      const std::string& super_options) {
  // For id 3, parent 1, "/a", "nfs4" and "rw" this gives "3 1 0:43 / /a rw,relatime shared:3 -
  // nfs4 nfs4 rw".
  return std::to_string(id) + " " + std::to_string(parent) + " 0:" + std::to_string(40 + id) + " / " +
         mount_point.string() + " rw,relatime shared:" + std::to_string(id) + " - " + fs_type + " " + fs_type +
         " " + super_options + "\n";
}

std::unique_ptr<platform::ScopedMountTableFake> FakeMounts(const std::vector<FakeMount>& mounts) {
  std::string table = MountLine(1, 0, "/", "ext4", "rw,relatime");
  std::vector<std::pair<dev_t, ino_t>> roots;
  int id = 2;
  for (const FakeMount& mount : mounts) {
    struct stat st {};
    if (::stat(mount.folder.c_str(), &st) != 0) st = {};
    roots.emplace_back(st.st_dev, st.st_ino);
    table += MountLine(id++, 1, mount.folder, mount.fs_type, mount.super_options);
  }
  return std::make_unique<platform::ScopedMountTableFake>(
      std::move(table), [roots](int fd) -> std::optional<uint64_t> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        for (std::size_t i = 0; i < roots.size(); ++i) {
          // Position i in `roots` matches the order of the table lines, so the first folder
          // answers 2; any descriptor matching no folder answers 1.
          if (roots[i].first == st.st_dev && roots[i].second == st.st_ino) return i + 2;
        }
        return 1;
      });
}

}  // namespace testing_support
