// The private machine's mount table as the judge reads it: which mounts root cannot vouch for.
// The owners and modes of a mount's entries are the kernel's to keep on a disk or memory file
// system; on a FUSE mount an ordinary user made (its "user_id" other than 0) the person's server
// answers them, and on a network file system another machine does. A call root makes there
// trusts what the person says, and a call there waits as long as the person's server lets it.
// The kernel's own file systems hold kernel objects, not files: root reads their interfaces
// where the machine mounts them (below /proc, /sys and /dev), and a call of root's on one
// mounted anywhere else is listed, as is one on a file system of a type not named as vouched
// for (mount_table.cpp).
//
// The lists are the judge's own, kept apart from the product's (platform/file/
// trusted_file_system.h) on purpose: the judge checks the product's rule, so a type the
// product's list wrongly lets through, or a walk that skips it, still shows here as a call.
//
// Read from "/proc/<pid>/mountinfo" text (proc(5)); the mount a path lies on is the one with the
// longest mount point on its way, the last one listed when several share it (the topmost). Paths
// are taken as given (absolute, links not followed: the record's paths are as the kernel or the
// call named them). A value, safe to read from any thread once made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace root_run {

class MountTable {
 public:
  // The table of `mountinfo`; lines it cannot read are left out.
  static MountTable Read(std::string_view mountinfo);
  // This process's own (the private machine's, inside it).
  static MountTable OfThisProcess();

  // Why the mount `path` lies on is none root can vouch for ("a FUSE mount of uid 65534
  // (fuse.kestrim-test) at /x", "a network file system nfs4 at /x", "the kernel's file system
  // cgroup at /x"), or nothing.
  std::optional<std::string> Untrusted(const std::string& path) const;
  // Whether `path` is the mount point itself: a walk that ends there crosses into the mount's
  // root without asking its server anything.
  bool IsMountPoint(const std::string& path) const;
  // The mount point of the mount `path` lies on (the deepest on its way), or nothing when no
  // mount holds it.
  std::optional<std::string> MountPointOf(const std::string& path) const;
  bool Empty() const { return mounts_.empty(); }

 private:
  struct Mount {
    std::string point;
    std::string untrusted;  // why; "" for one the kernel or root keeps
  };
  std::vector<Mount> mounts_;
};

}  // namespace root_run
