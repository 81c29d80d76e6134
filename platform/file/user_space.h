// Everything the installer does in folders another user controls, above all below the
// interactive user's home: making folders, reading, creating, replacing and removing files.
//
// A root process must never be steered out of that space by a link or stalled by a FIFO the
// user planted there. So a folder below the user's space is reached by a walk that starts at
// the space itself (the home folder unless the caller names another; the user's runtime folder
// is held itself by OpenOwnedSpace, never through a link) and takes every step with
// O_NOFOLLOW | O_DIRECTORY from the descriptor of the step above; a link or non-folder on the
// way fails the walk (ELOOP, ENOTDIR). The folder is then held by its descriptor, and every
// file operation is relative to it (openat, renameat, unlinkat), so swapping a folder for a
// link after the walk changes nothing. Folders and files made there are
// handed to the interactive user (on the descriptor); a process that is not root hands nothing.
// Only regular files are read or opened (opened with O_NONBLOCK and checked, so a FIFO never
// blocks), and reads are bounded. A file there is used only when it has one name (st_nlink 1:
// a hard link could name any file of the machine, root's included) and the user owns it; a
// file owned by this process passes only when this call created it. Only what a call created
// is handed over, never a file that was already there.
//
// A folder outside the space is machine-wide (the install tree, /usr/local/share/applications):
// it is trusted as it stands (sysfs and the like are reached through links), missing folders
// are made with exactly the mode asked for, and nothing is handed over. A relative path is
// refused (ENOENT): it comes from a per-user location of a user without a home (folders.h).
// Nothing here throws; any thread may call it; a HeldFolder is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file/unique_fd.h"

namespace platform {

// Far above any settings file the installer reads in the user's space.
inline constexpr std::size_t kSmallFileBytes = 256 * 1024;

// The rule above for a file found in the user's space: one link, owned by the interactive user,
// or by this process when `created` (this call made it).
bool UsersOwnFile(const struct stat& st, bool created);

// True when `path` lies (lexically, without "..") below the interactive user's home.
bool InUserHome(const std::filesystem::path& path);

class HeldFolder {
 public:
  HeldFolder() = default;

  // Opens `folder`, making missing folders with `mode` when `create` is set. Below `space` (the
  // home folder when empty) it is walked as described above; elsewhere it is a machine-wide
  // folder. Invalid (errno set) on failure.
  static HeldFolder Open(const std::filesystem::path& folder, bool create = false, unsigned mode = 0755,
                         const std::filesystem::path& space = {});

  // The space `space` itself when only its owner makes it (the user's runtime folder, which the
  // system makes for the user): unlike the home it is never reached through a link (ENOTDIR) and
  // is used only when the interactive user owns it (EPERM). Its parent is a machine-wide folder;
  // when `create` is set a missing space is made there (0700) and handed to the user. Invalid
  // (errno set) on failure.
  static HeldFolder OpenOwnedSpace(const std::filesystem::path& space, bool create = false);

  // A machine-wide folder that `fd` holds already, reached by a stricter walk of the caller's
  // (a root-only tree, root_tree.h).
  static HeldFolder OfMachineFolder(UniqueFd fd) { return HeldFolder(std::move(fd), false); }

  bool valid() const { return fd_.valid(); }
  explicit operator bool() const { return valid(); }
  int fd() const { return fd_.get(); }
  // True when the folder lies in the user's space (what is made there goes to the user).
  bool user_space() const { return user_space_; }

  // The folder `name` inside this one, made with `mode` when missing and `create` is set.
  HeldFolder Sub(std::string_view name, bool create = false, unsigned mode = 0755) const;

  // The whole content of the regular file `name` (not a link), at most `max_bytes`; nothing with
  // errno set otherwise (ENOENT missing, ELOOP a link, EINVAL not a regular file, EPERM not the
  // user's own, EFBIG too long).
  std::optional<std::string> Read(std::string_view name, std::size_t max_bytes = kSmallFileBytes) const;

  // Opens the regular file `name` with `flags` (O_NOFOLLOW and O_CLOEXEC added; O_NONBLOCK only
  // while opening unless asked for; O_TRUNC only once the file passed). In the user's space a
  // file that is not the user's own fails with EPERM, and one this call created is handed to
  // the user.
  UniqueFd OpenFile(std::string_view name, int flags, unsigned mode = 0600) const;

  // Opens read-only the regular file `name` that this process has just made here by other means
  // (a client that writes by path): it must be this process's own with one link; in the user's
  // space it is then handed to the user. EPERM otherwise.
  UniqueFd TakeJustMadeFile(std::string_view name) const;

  // Replaces the file `name` atomically (see replace_file.h, also for `sync`); in the user's
  // space it is handed to the user. 0 or an errno.
  int Replace(std::string_view name, std::string_view bytes, unsigned mode, UniqueFd* written = nullptr,
              bool sync = true) const;

  // Removes the entry `name`: a file or link is unlinked, a folder emptied and removed, nothing
  // followed. 0 when it is gone (also when it was missing), else an errno.
  int Remove(std::string_view name) const;

  // The entry `name` as it is (a link is not followed); false with errno when missing.
  bool Stat(std::string_view name, struct stat* st) const;

 private:
  HeldFolder(UniqueFd fd, bool user_space) : fd_(std::move(fd)), user_space_(user_space) {}

  UniqueFd fd_;
  bool user_space_ = false;
};

// One-off forms on paths, with the rules above (the folder is the path's parent).

// Makes the folder and its missing parents (see HeldFolder::Open). False with errno on failure.
bool EnsureUserFolder(const std::filesystem::path& folder, unsigned mode = 0755,
                      const std::filesystem::path& space = {});

// The content of a small regular file (see HeldFolder::Read).
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t max_bytes = kSmallFileBytes);

// Opens a regular file (see HeldFolder::OpenFile).
UniqueFd OpenUserSpaceFile(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Opens the entry `path` itself, whatever its kind, with `flags` (O_NOFOLLOW and O_CLOEXEC
// added), its folder reached as above from `space` (home when empty); for callers that check
// what they opened themselves. -1 with errno on failure.
int OpenNoFollow(const std::filesystem::path& path, int flags, const std::filesystem::path& space = {});

// Replaces a file atomically (see HeldFolder::Replace), making its missing folders (0755) first
// when `create_folders` is set. 0 or an errno.
int ReplaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool create_folders = false,
                UniqueFd* written = nullptr);

// Replaces a file as ReplaceFile does (its folder must exist) only while its name is free or
// names a regular file that passes UsersOwnFile; whatever else the user put there is left
// alone: ELOOP a link, EINVAL a FIFO, folder or the like, EPERM a file not the user's own.
int ReplaceUsersFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool sync = true);

// The entry `path` as it is (a link not followed; see HeldFolder::Stat), its folder reached as
// above. False with errno when missing or unavailable.
bool StatNoFollow(const std::filesystem::path& path, struct stat* st);

// Removes a file, link or folder tree (see HeldFolder::Remove).
int RemoveEntry(const std::filesystem::path& path);

}  // namespace platform
