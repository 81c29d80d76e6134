// Which file systems root trusts with its folders: those whose owners and modes the kernel or
// root keeps. A folder's owner and mode count only where nobody but root decides them: on a
// FUSE mount the person made, the person's server answers every stat, open and read, and can
// answer uid 0, mode 0755 for a folder it hands other bytes from later; a network file system's
// server is another machine's; the kernel's own file systems (proc, sysfs, cgroup...) hold
// kernel objects, not files. So root's folders lie only on an allow list:
//  - local disk file systems: ext2/3/4, xfs, btrfs, f2fs, ntfs3, ntfs, jfs, reiserfs, nilfs2,
//    bcachefs, zfs, and vfat, exfat, msdos (their owners and modes are root's mount options);
//  - in-memory ones: tmpfs, ramfs, rootfs;
//  - overlay (its layers' owners and modes, kept by the kernel);
//  - read-only images root mounted: squashfs, erofs, iso9660;
//  - FUSE (fuse, fuseblk, fuse.*) only when root mounted it (user_id=0 in its options).
// Everything else is refused: a FUSE mount of another user, a network file system, the
// kernel's own, a type not named here, a mount missing from the table.
//
// A folder is judged by its own mount, by the mount id the kernel gives its descriptor
// (/proc/self/fdinfo), and that mount's line in the mount table (/proc/self/mountinfo): nothing
// is asked of the file system itself, so an untrusted server is never called for the answer.
// A walk takes each step with O_PATH first (the lookup is the trusted parent's), judges it, and
// only then opens it (OpenJudgedFolder). Nothing here throws; any thread may call it; a
// MountJudge is used by one thread at a time. A ScopedMountTableFake is put in place by a test
// thread while no other thread judges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file/unique_fd.h"

namespace platform {

// One line of the mount table.
struct MountEntry {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  std::string dev;  // "major:minor"
  std::filesystem::path root;  // the folder of the file system seen at the mount point
  std::filesystem::path mount_point;
  std::string options;  // the mount's own ("rw,nosuid")
  std::string fs_type;  // "ext4", "fuse.sshfs"
  std::string source;
  std::string super_options;  // the file system's ("rw,user_id=1000,group_id=1000")
};

// The lines of a mount table in /proc/<pid>/mountinfo form; lines that are not one are skipped.
std::vector<MountEntry> ParseMountTable(std::string_view text);

// This process's mount table (a test's fake while one is in place); empty when unreadable.
std::vector<MountEntry> ReadMountTable();

enum class TrustKind {
  kTrusted,
  kKernel,    // one of the kernel's own file systems
  kUserFuse,  // a FUSE mount of a user other than root
  kNetwork,   // a network or cluster file system
  kUnknown,   // a type root does not vouch for, or a mount not in the table
};

// What root makes of a mount.
struct FileSystemTrust {
  TrustKind kind = TrustKind::kUnknown;
  std::string fs_type;  // as the table names it; "" when the mount was not found
  std::string user;     // for kUserFuse: the user_id that mounted it
  uint64_t mount_id = 0;

  bool trusted() const { return kind == TrustKind::kTrusted; }
  // Why root does not use it, for a log line after the folder's name ("" when trusted).
  std::string Why() const;
};

// The decision for one line of the table, as listed above.
FileSystemTrust JudgeMount(const MountEntry& entry);

// The id of the mount that holds `fd` (an O_PATH descriptor will do), from its fdinfo.
std::optional<uint64_t> MountIdOf(int fd);

// The judgement of the mount that holds `fd`.
FileSystemTrust FileSystemTrustOf(int fd);

// Judges the mounts a walk meets: the table is read only for a mount not judged trusted before
// by this judge, so a walk reads it once or twice.
class MountJudge {
 public:
  FileSystemTrust Judge(int fd);

 private:
  std::vector<uint64_t> trusted_;
};

// The folder `name` (one name) of `dir`, opened with `flags` (O_DIRECTORY, O_NOFOLLOW and
// O_CLOEXEC added) once its mount passed `judge`: it is first held with O_PATH, so the only
// call before the judgement is the lookup in `dir`. `dir` is a folder whose mount was judged
// (a step on that same mount passes without reading the table), or AT_FDCWD. Invalid with errno
// as openat sets it, or EPERM with `*refused` set when the mount is refused (`*refused` is
// trusted() otherwise). With `dir` AT_FDCWD, `name` may be an absolute path ("/", a sandbox
// root): only its last step is judged.
UniqueFd OpenJudgedFolder(int dir, const char* name, int flags, MountJudge& judge, FileSystemTrust* refused);

// The absolute `path` held with O_PATH (the last step need not be a folder), every step judged
// as above; links are read where they stand (on a judged mount) and followed, the last one too
// unless `follow_last` is false, at most 40 in all (ELOOP). Invalid with errno as openat sets
// it, or EPERM with `*refused` (and `*refused_at`, the step) set when a mount is refused
// (`*refused` is trusted() otherwise). A step in the person's space (identity.h PersonsSpaceOf)
// is refused by its name before any call: EACCES, `*refused` trusted().
UniqueFd OpenJudgedPath(const std::filesystem::path& path, bool follow_last, FileSystemTrust* refused,
                        std::filesystem::path* refused_at = nullptr);

// A refusal met where no caller logs a why (the person's space, the session search) is told
// here, once per mount and process: `notice` gets the line. Set once at start-up (the log).
void SetMountRefusalNotice(void (*notice)(const std::string& line));
// Tells `line` once for `trust`'s mount (see above).
void NoticeMountRefusal(const FileSystemTrust& trust, const std::string& line);

// While it lives, the mount table is `table` (mountinfo text) and, when given, a descriptor's
// mount id is what `mount_id_of` says; the one in place before is back at its end.
class ScopedMountTableFake {
 public:
  using MountIdOfFd = std::function<std::optional<uint64_t>(int fd)>;
  explicit ScopedMountTableFake(std::string table, MountIdOfFd mount_id_of = {});
  ~ScopedMountTableFake();
  ScopedMountTableFake(const ScopedMountTableFake&) = delete;
  ScopedMountTableFake& operator=(const ScopedMountTableFake&) = delete;

  const std::string& table() const { return table_; }
  const MountIdOfFd& mount_id_of() const { return mount_id_of_; }
  // How often the table was read while this fake was in place.
  int reads() const { return reads_; }
  void CountRead() const { ++reads_; }

 private:
  std::string table_;
  MountIdOfFd mount_id_of_;
  const ScopedMountTableFake* previous_;
  mutable int reads_ = 0;
};

}  // namespace platform
