// Folders root installs into, extracts into or runs programs from, and the programs it starts
// there, must lie in a tree that only root can change: otherwise another user swaps a folder or
// a program between root's check and root's use, and root runs what that user chose.
//
// The rule for every step from "/" down: a real folder (never a link), on a file system root
// trusts (trusted_file_system.h: a disk's, an in-memory one, root's own FUSE; never the
// kernel's own, a network one or a FUSE mount of another user), owned by a trusted owner,
// writable neither by others nor by its group unless that group is root's; and no folder is
// made in a folder on a file system root does not trust. A folder that others
// may write passes not even with the sticky bit (/tmp): anyone may plant a name there. Write
// given through a POSIX access ACL counts as well: an entry naming a user other than the trusted
// owners, or a group other than root's, with write that the ACL's mask lets through fails the
// step (such a folder shows as "drwxrwxr-x+ root root"). So does a folder's default ACL that
// would hand write to such a user or group, or to others, in what is made below it: root's
// programs make their folders with "mkdir -p" and inherit it. The
// trusted owners are root and this process's own user (the same as root in a real run; the
// tests' user under a sandbox root). Under a sandbox root a folder below it is walked from the
// sandbox root, which is the tests' own and trusted as it stands.
//
// A step in the person's space (identity.h PersonsSpaceOf: the home or runtime folder of the
// person root runs for) is refused by its name alone: root never looks there.
// Everything is checked on held descriptors: each step is held with O_PATH|O_NOFOLLOW|O_DIRECTORY
// from the step above, its mount judged from the mount table, and only then opened and checked
// with fstat, so a name swapped after the check leads nowhere and a server root does not trust
// is never asked.
// A missing folder is made with mkdirat on its held parent, then its mode and owner are set on
// its own descriptor. A program is opened O_NOFOLLOW below a held folder and checked (regular
// file, trusted owner, no group or other write, none through its ACL); once it passes, its path
// names that file for as long as root leaves the tree alone, and it is started by that path
// (platform/process/launch.h, LaunchFromRootFolder).
// Nothing here throws; any thread may call it; a RootFolder is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file/unique_fd.h"

namespace platform {

// True when `st` is a folder that passes the rule above by its owner and mode bits; the walks
// below also read its ACL, which a stat does not show.
bool RootOnlyFolder(const struct stat& st);

class RootFolder {
 public:
  RootFolder() = default;

  // Holds `folder` (absolute) when every step passes the rule. Invalid otherwise, with why()
  // naming the step and what failed, and errno set (ENOENT missing, ELOOP a link, ENOTDIR not a
  // folder, EPERM refused by the rule, a file system root does not trust included).
  static RootFolder Open(const std::filesystem::path& folder);

  // The same, making the missing folders with `mode` below the deepest one that exists.
  static RootFolder Make(const std::filesystem::path& folder, unsigned mode = 0755);

  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  int fd() const { return fd_.get(); }
  // What failed, for the log ("" when valid).
  const std::string& why() const { return why_; }
  // The folder's path as it was held ("" when invalid).
  const std::filesystem::path& path() const { return path_; }

  // "" while path() still leads, every step by the rule above, to this very folder (same device
  // and inode); else what stands there now, for the log, with errno set (ELOOP a link, ENOENT
  // gone, EPERM a step the rule refuses, ESTALE another folder). A run that wrote through the
  // path meanwhile may have written somewhere else.
  std::string Moved() const;

  // The folder `relative` (plain names, no "..") below this one, by the same rule; made with
  // `mode` when missing and `create` is set.
  RootFolder Sub(const std::filesystem::path& relative, bool create = false, unsigned mode = 0755) const;

  // A new folder of this run's own below this one: `prefix` and 16 random hex digits, made with
  // mkdirat (never a name that exists: another one on a clash), with `mode` set on its own
  // descriptor and checked like any step. Invalid with why() set when it cannot be made.
  RootFolder MakeFresh(std::string_view prefix, unsigned mode = 0755) const;

  // "" when everything below this folder passes the rule: every folder as a step does (its
  // owner, mode, access and default ACL), every file a regular file owned by a trusted owner
  // that neither others nor a group other than root's may write, by its mode or its access
  // ACL; no link, FIFO, socket or device. Else the first entry that fails and why, with errno
  // set (ELOOP a link, EPERM refused by the rule, E2BIG a tree past the walk's bounds, which is
  // not vouched for: the text then names the entry right below this folder to remove, the one
  // holding the too deep chain or the one the count passed its bound in). Walked on held descriptors, each folder checked before anything below it
  // is opened, so nothing below can change meanwhile but by root. For a tree root's programs
  // just wrote.
  std::string CheckTree() const;

  // Opens the program `relative` below this folder: every folder on the way by the rule above,
  // the file itself not a link, a regular file, owned by a trusted owner and writable by neither
  // group nor others, nor through its ACL. Read-only, close-on-exec; invalid with `why` set
  // otherwise.
  UniqueFd OpenProgram(const std::filesystem::path& relative, std::string* why) const;

 private:
  RootFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  static RootFolder Held(const std::filesystem::path& folder, bool create, unsigned mode);
  static RootFolder Refused(std::string why);

  UniqueFd fd_;
  std::filesystem::path path_;
  std::string why_;
};

// Whether root could install into `folder`: the folder, or the deepest of its parents that
// exists, passes the rule, and everything below that is missing (so root would make it). Makes
// nothing. "" when it passes, else what failed (errno set as by Open).
std::string CheckRootTree(const std::filesystem::path& folder);

}  // namespace platform
