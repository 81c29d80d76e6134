/*
 * Gives root and the person one way to reach files below the interactive user's home (or another
 * named space) without following links. HeldFolder::Open normalises the path and lets StepsBelow
 * decide where it lies. Outside the space the folder is machine-wide and opened as its path names
 * it. Below it, person::RouteToPersonsSpace decides: either this process walks it here step by
 * step from the space's descriptor, or only the space and path are kept and every later member
 * call is forwarded to person::files. Members then work on that held folder with single entry
 * names only, so nothing above it is looked up again. The path functions at the end split a path
 * with ParentOf, hold its folder and call one member.
 */
#include "platform/file/user_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "platform/file/create_folders.h"
#include "platform/file/replace_file.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/file/tree_removal.h"
#include "platform/person/files.h"
#include "platform/person/person.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Each step of a walk must be a real folder: O_NOFOLLOW makes a link fail with ELOOP and
// O_DIRECTORY makes a file fail with ENOTDIR.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

fs::path Normal(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename ("/home/u/"), so it is
  // dropped to compare as "/home/u"; "/" has no relative path and stays as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The steps from `space` down to `target` ("." when they are one), or nothing when `target`
// does not lie below `space`.
std::optional<fs::path> StepsBelow(const fs::path& target, const fs::path& space) {
  // A space of "/" would make every folder the user's.
  if (!target.is_absolute() || !space.is_absolute() || space == space.root_path()) return std::nullopt;
  // For target /home/u/a/b and space /home/u this gives "a/b", for the space itself ".", and for
  // /home/v it gives "../v", which the loop below refuses.
  const fs::path steps = target.lexically_relative(space);
  if (steps.empty()) return std::nullopt;
  for (const fs::path& step : steps) {
    if (step == "..") return std::nullopt;
  }
  return steps;
}

// One entry name: never a path, never a way up.
bool OneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The folder `name` of the open folder `dir`, never through a link; made with `mode` when
// missing and `create` is set.
UniqueFd Step(int dir, const char* name, bool create, unsigned mode) {
  // An existing entry of the name is no error here: the openat decides, failing unless it is a
  // real folder.
  if (create && ::mkdirat(dir, name, mode) != 0 && errno != EEXIST) return {};
  return UniqueFd(::openat(dir, name, kFolderFlags));
}

// The space itself, walked by this process as the person: as its path names it (home may be a
// link the administrator made); when missing it is made in its parent.
UniqueFd OpenOwnSpace(const fs::path& space, bool create) {
  UniqueFd dir(::open(space.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The open above follows links in the space's own path; only a missing space (ENOENT) with
  // `create` set and a parent to make it in goes on.
  if (dir || errno != ENOENT || !create || !space.has_parent_path()) return dir;
  if (!CreateMachineFolders(space.parent_path(), 0755)) return {};
  if (::mkdir(space.c_str(), 0755) != 0 && errno != EEXIST) return {};
  // The folder just made is reopened with O_NOFOLLOW, so a link put in its place after mkdir fails
  // with ELOOP.
  return UniqueFd(::open(space.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

bool InUserHome(const fs::path& path) {
  const auto steps = StepsBelow(Normal(path), Normal(FolderPath(Folder::kUserHome)));
  // Only entries strictly below the home count: the home itself (steps ".") and anything outside
  // it give false.
  return steps && *steps != ".";
}

HeldFolder HeldFolder::Open(const fs::path& folder, bool create, unsigned mode, const fs::path& space) {
  const fs::path target = Normal(folder);
  // Made from a per-user location the user does not have (folders.h): it names nothing, least
  // of all a folder below our working folder.
  if (!target.is_absolute()) {
    errno = ENOENT;
    return {};
  }
  // An empty `space` means the home folder, normalised the same way as the target so the two
  // compare lexically.
  const fs::path root = Normal(space.empty() ? FolderPath(Folder::kUserHome) : space);
  const std::optional<fs::path> steps = StepsBelow(target, root);
  if (!steps) {
    // Below another space the folder is the machine's, unless it lies in the person's space (its
    // runtime folder when the home was named, or the home itself): root makes no call there.
    if (PersonsSpaceOf(target)) {
      errno = EACCES;
      return {};
    }
    if (create && !CreateMachineFolders(target, mode)) return {};
    return HeldFolder(UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), Reach::kMachine);
  }
  // kDirect leaves the switch for the walk below, done by this process; kPerson has the person's
  // process make or check the whole chain and keeps only the paths; kUnavailable fails with the
  // person module's own error value.
  switch (person::RouteToPersonsSpace()) {
    case person::Route::kDirect: break;
    case person::Route::kPerson: {
      const int error = person::files::Folder({root, target}, create, mode);
      if (error != 0) {
        errno = error;
        return {};
      }
      return ThroughPerson(root, target);
    }
    case person::Route::kUnavailable: errno = static_cast<int>(person::kUnavailable); return {};
  }
  UniqueFd dir = OpenOwnSpace(root, create);
  // Each step opens the next name from the previous descriptor. A target equal to the space is the
  // single step ".", which keeps the space's own descriptor. A failed step ends the walk, with
  // errno left by its mkdirat or openat.
  for (const fs::path& step : *steps) {
    if (!dir) break;
    if (step == ".") continue;
    dir = Step(dir.get(), step.c_str(), create, mode);
  }
  if (!dir) return {};
  return HeldFolder(std::move(dir), Reach::kPersonsOwn);
}

HeldFolder HeldFolder::ThroughPerson(fs::path space, fs::path path) {
  HeldFolder folder;
  folder.reach_ = Reach::kPersonsOwn;
  folder.through_person_ = true;
  folder.space_ = std::move(space);
  folder.path_ = std::move(path);
  return folder;
}

HeldFolder HeldFolder::Sub(std::string_view name, bool create, unsigned mode) const {
  if (!valid()) return {};  // errno still tells why this one failed
  if (!OneName(name)) {
    errno = EINVAL;
    return {};
  }
  if (through_person_) {
    // No descriptor here: the longer path is handed to the person's process, which makes or checks
    // it from the space.
    const fs::path sub = path_ / std::string(name);
    const int error = person::files::Folder({space_, sub}, create, mode);
    if (error != 0) {
      errno = error;
      return {};
    }
    return ThroughPerson(space_, sub);
  }
  return HeldFolder(Step(fd(), std::string(name).c_str(), create, mode), reach_);
}

UniqueFd HeldFolder::OpenFile(std::string_view name, int flags, unsigned mode) const {
  if (!valid()) return {};
  if (!OneName(name)) {
    errno = EINVAL;
    return {};
  }
  if (through_person_) {
    errno = ENOTSUP;
    return {};
  }
  const std::string entry(name);
  // O_TRUNC waits for the checks: what is not a regular file must come out of this untouched.
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer, and the fstat
  // below then refuses it with EINVAL. With O_CREAT a new file gets `mode`.
  UniqueFd file(::openat(fd(), entry.c_str(), open_flags, mode));
  if (!file) return {};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  // Only once the file is known regular does it get blocking I/O back, unless the caller asked for
  // O_NONBLOCK.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  // Truncation happens only for an open that can write; a read-only open never truncates.
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(file.get(), 0) != 0) return {};
  return file;
}

std::optional<std::string> HeldFolder::Read(std::string_view name, std::size_t max_bytes) const {
  if (through_person_) {
    int error = 0;
    std::optional<std::string> bytes = person::files::Read({space_, path_}, name, max_bytes, &error);
    if (!bytes) errno = error;
    return bytes;
  }
  const UniqueFd file = OpenFile(name, O_RDONLY);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  // A file over the limit fails at once with EFBIG; `max_bytes` also goes to ReadAll, since the
  // file may grow after the fstat.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  return ReadAll(file.get(), max_bytes);
}

std::optional<std::string> HeldFolder::ReadPart(std::string_view name, uint64_t offset, std::size_t max_bytes) const {
  if (through_person_) {
    int error = 0;
    std::optional<std::string> bytes = person::files::ReadPart({space_, path_}, name, offset, max_bytes, &error);
    if (!bytes) errno = error;
    return bytes;
  }
  // An offset above off_t's range could not be passed to pread as it is, so it is refused with
  // EINVAL.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return std::nullopt;
  }
  const UniqueFd file = OpenFile(name, O_RDONLY);
  if (!file) return std::nullopt;
  // The buffer is filled by repeated preads, retrying EINTR and stopping at end of file. Example:
  // offset 100 in a 150-byte file with `max_bytes` 64 gives 50 bytes; an offset past the end gives
  // an empty string, not nothing.
  std::string bytes(max_bytes, '\0');
  std::size_t done = 0;
  while (done < max_bytes) {
    const ssize_t n = ::pread(file.get(), bytes.data() + done, max_bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

int HeldFolder::Replace(std::string_view name, std::string_view bytes, unsigned mode, UniqueFd* written,
                        bool sync) const {
  if (!valid()) return EBADF;
  if (through_person_) {
    // The written descriptor could only come from root holding the file, which it never does
    // through the person's process.
    if (written != nullptr) return ENOTSUP;
    if (!OneName(name)) return EINVAL;
    // The last argument is false: no kind check, unlike ReplaceRegular, which passes true.
    return person::files::Replace({space_, path_}, name, bytes, mode, sync, false);
  }
  return ReplaceFileAt(
      fd(), name, bytes,
      {.mode = static_cast<mode_t>(mode), .sync = sync}, written);
}

int HeldFolder::ReplaceRegular(std::string_view name, std::string_view bytes, unsigned mode, bool sync) const {
  if (!valid()) return EBADF;
  // Asked as one request: the check and the replacement by the person's process together.
  if (through_person_) {
    if (!OneName(name)) return EINVAL;
    return person::files::Replace({space_, path_}, name, bytes, mode, sync, true);
  }
  struct stat st {};
  // The name is looked at without following it; a missing name (ENOENT) is free and goes on to the
  // replace, any other failure is returned as it stands.
  if (Stat(name, &st)) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
  } else if (errno != ENOENT) {
    return errno;
  }
  return Replace(name, bytes, mode, nullptr, sync);
}

int HeldFolder::Append(std::string_view name, std::string_view bytes, unsigned mode) const {
  if (!valid()) return EBADF;
  if (!OneName(name)) return EINVAL;
  if (through_person_) return person::files::Append({space_, path_}, name, bytes, mode);
  const UniqueFd file = OpenFile(name, O_WRONLY | O_CREAT | O_APPEND, mode);
  // errno may be 0 after a failed open or write, so EIO stands in for a cause that was not
  // reported.
  if (!file) return errno != 0 ? errno : EIO;
  return WriteAll(file.get(), bytes) ? 0 : (errno != 0 ? errno : EIO);
}

std::optional<std::vector<std::string>> HeldFolder::List(std::size_t max_names) const {
  if (!valid()) {
    errno = EBADF;
    return std::nullopt;
  }
  if (through_person_) {
    int error = 0;
    // `max_names` is not passed on here, so the person's process decides how many names come back.
    auto names = person::files::List({space_, path_}, &error);
    if (!names) errno = error;
    return names;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh descriptor
  // of the same folder is opened from "." and fd() stays this HeldFolder's.
  const int copy = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A folder with more entries than `max_names` is cut off at that count without an error.
  while (names.size() < max_names) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

int HeldFolder::Remove(std::string_view name) const {
  if (!valid()) return EBADF;
  if (!OneName(name)) return EINVAL;
  if (through_person_) return person::files::Remove({space_, path_}, name);
  return RemoveEntryAt(fd(), std::string(name).c_str());
}

bool HeldFolder::Stat(std::string_view name, struct stat* st) const {
  if (!valid() || !OneName(name)) {
    errno = EINVAL;
    return false;
  }
  if (through_person_) {
    const int error = person::files::Stat({space_, path_}, name, st);
    errno = error;
    return error == 0;
  }
  // AT_SYMLINK_NOFOLLOW reports a link as a link, which ReplaceRegular relies on to return ELOOP.
  return ::fstatat(fd(), std::string(name).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// The folder holding `path` and the file's name in it.
HeldFolder ParentOf(const fs::path& path, bool create, std::string* name, const fs::path& space = {}) {
  const fs::path normal = Normal(path);
  // A path with no final name (such as "/") or ending in ".." names no file in a folder: EINVAL.
  if (!normal.has_filename() || normal.filename() == "..") {
    errno = EINVAL;
    return {};
  }
  *name = normal.filename().native();
  // A bare name gets "." as its folder, which Open refuses as relative (ENOENT).
  const fs::path folder = normal.has_parent_path() ? normal.parent_path() : fs::path(".");
  // Folders made on the way get 0755, whatever mode the file itself is given.
  return HeldFolder::Open(folder, create, 0755, space);
}

}  // namespace

bool EnsureUserFolder(const fs::path& folder, unsigned mode, const fs::path& space) {
  return HeldFolder::Open(folder, true, mode, space).valid();
}

std::optional<std::string> ReadSmallFile(const fs::path& path, std::size_t max_bytes) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name);
  if (!folder) return std::nullopt;
  return folder.Read(name, max_bytes);
}

UniqueFd OpenUserSpaceFile(const fs::path& path, int flags, unsigned mode) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name);
  if (!folder) return {};
  return folder.OpenFile(name, flags, mode);
}

int OpenNoFollow(const fs::path& path, int flags, const fs::path& space) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name, space);
  if (!folder) return -1;
  // Root holds no descriptor in the person's space: that folder is the person's process's.
  if (folder.through_person()) {
    errno = EACCES;
    return -1;
  }
  // Any kind of entry may be opened here; only a link as the last name fails, with ELOOP.
  return ::openat(folder.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

int AppendToFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name);
  // errno may be 0 after a failed Open, so EINVAL is returned in its place.
  if (!folder) return errno != 0 ? errno : EINVAL;
  return folder.Append(name, bytes, mode);
}

int ReplaceFile(const fs::path& path, std::string_view bytes, unsigned mode, bool create_folders, UniqueFd* written) {
  std::string name;
  const HeldFolder folder = ParentOf(path, create_folders, &name);
  if (!folder) return errno != 0 ? errno : EINVAL;
  return folder.Replace(name, bytes, mode, written);
}

int ReplaceUsersFile(const fs::path& path, std::string_view bytes, unsigned mode, bool sync) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name);
  if (!folder) return errno != 0 ? errno : EINVAL;
  return folder.ReplaceRegular(name, bytes, mode, sync);
}

bool StatNoFollow(const fs::path& path, struct stat* st) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name);
  return folder && folder.Stat(name, st);
}

int RemoveEntry(const fs::path& path) {
  std::string name;
  const HeldFolder folder = ParentOf(path, false, &name);
  // A missing folder means the entry is missing too, which counts as removed (0), as Remove
  // reports for a missing name.
  if (!folder) return errno == ENOENT ? 0 : (errno != 0 ? errno : EINVAL);
  return folder.Remove(name);
}

}  // namespace platform
