// Everything the installer does in folders another user controls, above all below the
// interactive user's home: making folders, reading, creating, replacing and removing files.
//
// The person's space (below the home, or below the space a caller names) is reached with the
// person's own rights (platform/person/person.h): in a process that is the person itself
// (RouteToPersonsSpace kDirect) by plain calls here; in root's run for another user by the
// person's process, asked one operation at a time (platform/person/files.h): such a folder holds
// no descriptor of root's (fd() is -1), and root holds none below it; with no person's process
// (never started, or ended) the person's space is unavailable (EACCES). The kernel checks the
// person's rights; nothing here imitates them. The walk still starts at the space and takes
// every step with O_NOFOLLOW | O_DIRECTORY from the descriptor of the step above (a link or
// non-folder on the way fails it: ELOOP, ENOTDIR), files are opened O_NOFOLLOW and O_NONBLOCK
// (a FIFO never blocks) and reads are bounded.
//
// Root never walks there itself, and holds no descriptor there: what needs one (the archive
// plugin, the diagnosis's staging) lies in root's own folders or memory in a root run.
//
// A folder outside the space is machine-wide (the install tree, /usr/local/share/applications):
// it is trusted as it stands (sysfs and the like are reached through links), missing folders
// are made with exactly the mode asked for, and nothing is handed over. A relative path is
// refused (ENOENT): it comes from a per-user location of a user without a home (folders.h).
// Nothing here throws; any thread may call it; a HeldFolder is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file/unique_fd.h"

namespace platform {

// Far above any settings file the installer reads in the user's space.
inline constexpr std::size_t kSmallFileBytes = 256 * 1024;

// True when `path` lies (lexically, without "..") below the interactive user's home.
bool InUserHome(const std::filesystem::path& path);

class HeldFolder {
 public:
  HeldFolder() = default;

  // Opens `folder`, making missing folders with `mode` when `create` is set. Below `space` (the
  // home folder when empty) it is the person's, reached as described above; elsewhere it is a
  // machine-wide folder, and one in the person's space (identity.h PersonsSpaceOf) is refused
  // with no call there (EACCES). Invalid (errno set) on failure.
  static HeldFolder Open(const std::filesystem::path& folder, bool create = false, unsigned mode = 0755,
                         const std::filesystem::path& space = {});

  // A machine-wide folder that `fd` holds already, reached by a stricter walk of the caller's
  // (a root-only tree, root_tree.h).
  static HeldFolder OfMachineFolder(UniqueFd fd) { return HeldFolder(std::move(fd), Reach::kMachine); }

  bool valid() const { return fd_.valid() || through_person_; }
  explicit operator bool() const { return valid(); }
  // -1 for a folder reached through the person's process.
  int fd() const { return fd_.get(); }
  // True when the folder lies in the user's space.
  bool user_space() const { return reach_ != Reach::kMachine; }
  // True when every operation on it is asked of the person's process (no descriptor).
  bool through_person() const { return through_person_; }

  // The folder `name` inside this one, made with `mode` when missing and `create` is set.
  HeldFolder Sub(std::string_view name, bool create = false, unsigned mode = 0755) const;

  // The whole content of the regular file `name` (not a link), at most `max_bytes`; nothing with
  // errno set otherwise (ENOENT missing, ELOOP a link, EINVAL not a regular file, EPERM not the
  // user's own, EFBIG too long).
  std::optional<std::string> Read(std::string_view name, std::size_t max_bytes = kSmallFileBytes) const;

  // Up to `max_bytes` of the regular file `name` (not a link) from `offset` on: fewer at its end,
  // none past it (a log's tail, read in parts). Nothing with errno set as Read sets it.
  std::optional<std::string> ReadPart(std::string_view name, uint64_t offset, std::size_t max_bytes) const;

  // Opens the regular file `name` with `flags` (O_NOFOLLOW and O_CLOEXEC added; O_NONBLOCK only
  // while opening unless asked for; O_TRUNC only once the file passed). Through the person's
  // process there is no descriptor to give: ENOTSUP.
  UniqueFd OpenFile(std::string_view name, int flags, unsigned mode = 0600) const;

  // Appends `bytes` to the regular file `name` (made with `mode` when missing) in one write. 0 or
  // an errno.
  int Append(std::string_view name, std::string_view bytes, unsigned mode = 0600) const;

  // The names in the folder ("." and ".." left out), at most `max_names`; nothing with errno.
  std::optional<std::vector<std::string>> List(std::size_t max_names) const;

  // Replaces the file `name` atomically (see replace_file.h, also for `sync`). `written` is
  // refused (ENOTSUP) through the person's process. 0 or an errno.
  int Replace(std::string_view name, std::string_view bytes, unsigned mode, UniqueFd* written = nullptr,
              bool sync = true) const;

  // Replaces the file `name` as Replace does only while the name is free or names a regular file:
  // ELOOP a link, EINVAL a FIFO, folder or the like. 0 or an errno.
  int ReplaceRegular(std::string_view name, std::string_view bytes, unsigned mode, bool sync = true) const;

  // Removes the entry `name`: a file or link is unlinked, a folder emptied and removed, nothing
  // followed. 0 when it is gone (also when it was missing), else an errno.
  int Remove(std::string_view name) const;

  // The entry `name` as it is (a link is not followed); false with errno when missing.
  bool Stat(std::string_view name, struct stat* st) const;

 private:
  // How the folder is reached: machine-wide, or the person's (by this process as the person, or
  // through the person's process).
  enum class Reach { kMachine, kPersonsOwn };
  HeldFolder(UniqueFd fd, Reach reach) : fd_(std::move(fd)), reach_(reach) {}
  static HeldFolder ThroughPerson(std::filesystem::path space, std::filesystem::path path);

  UniqueFd fd_;
  Reach reach_ = Reach::kMachine;
  // Through the person's process: the folder's path and the space it is walked from.
  bool through_person_ = false;
  std::filesystem::path space_;
  std::filesystem::path path_;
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
// added), its folder held as HeldFolder::Open holds it from `space` (home when empty); for
// callers that check what they opened themselves (the diagnosis collector's sources). In the
// person's space of a root run there is no descriptor of root's to give: EACCES. -1 with errno
// on failure.
int OpenNoFollow(const std::filesystem::path& path, int flags, const std::filesystem::path& space = {});

// Appends to a file (see HeldFolder::Append). 0 or an errno.
int AppendToFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Replaces a file atomically (see HeldFolder::Replace), making its missing folders (0755) first
// when `create_folders` is set. 0 or an errno.
int ReplaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool create_folders = false,
                UniqueFd* written = nullptr);

// Replaces a file as ReplaceFile does (its folder must exist) only while its name is free or
// names a regular file; whatever else the user put there is left alone: ELOOP a link, EINVAL a
// FIFO, folder or the like.
int ReplaceUsersFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool sync = true);

// The entry `path` as it is (a link not followed; see HeldFolder::Stat), its folder reached as
// above. False with errno when missing or unavailable.
bool StatNoFollow(const std::filesystem::path& path, struct stat* st);

// Removes a file, link or folder tree (see HeldFolder::Remove).
int RemoveEntry(const std::filesystem::path& path);

}  // namespace platform
