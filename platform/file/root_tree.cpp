#include "platform/file/root_tree.h"

#include <endian.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/file/posix_acl.h"
#include "platform/file/trusted_file_system.h"
#include "platform/identity.h"
#include "platform/load_guard.h"
#include "platform/text/hex.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string Describe(const fs::path& step, const struct stat& st) {
  return step.string() + ": owned by " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
         " with mode " + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
         std::to_string(st.st_mode & 7) + ((st.st_mode & S_ISVTX) ? " (sticky)" : "");
}

std::string Failed(const fs::path& step, int error) {
  const char* what = error == ELOOP ? "a link" : error == ENOTDIR ? "not a folder" : std::strerror(error);
  return step.string() + ": " + what;
}

// Who besides the trusted owners and root's group may write `fd` (owned as `st` says) through
// its POSIX access ACL, for the log; "" for nobody. A named user or group entry, or the owning
// group's entry, grants write only as far as the mask entry lets it, as the kernel reads it.
// The owner's and others' entries are the mode bits, checked with them. A file system without
// ACLs has none; an ACL that cannot be read or is not understood counts as granting write.
std::string AclWriter(int fd, const struct stat& st) {
  std::vector<posix_acl_xattr_entry> list;
  if (std::string unread = ReadAcl(fd, "system.posix_acl_access", &list); !unread.empty()) return unread;
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;  // no mask entry: nothing is masked
  for (const posix_acl_xattr_entry& entry : list) {
    if (le16toh(entry.e_tag) == ACL_MASK) mask = le16toh(entry.e_perm);
  }
  if (!(mask & ACL_WRITE)) return {};
  for (const posix_acl_xattr_entry& entry : list) {
    if (!(le16toh(entry.e_perm) & ACL_WRITE)) continue;
    const uint32_t id = le32toh(entry.e_id);
    switch (le16toh(entry.e_tag)) {
      case ACL_USER:
        if (!TrustedOwner(id)) return "user " + std::to_string(id) + " may write it through its ACL";
        break;
      case ACL_GROUP:
        if (id != 0) return "group " + std::to_string(id) + " may write it through its ACL";
        break;
      case ACL_GROUP_OBJ:
        if (st.st_gid != 0) return "group " + std::to_string(st.st_gid) + " may write it through its ACL";
        break;
      default:
        break;
    }
  }
  return {};
}

// Who besides the trusted owners and root's group would get write to what is made in the
// folder `fd` through its default ACL, for the log; "" for nobody. Each entry is copied into
// the ACL of everything made below (and a folder's default into the folder's own default), so
// an entry counts as it stands: the default mask does not, as the mask of what is made follows
// the maker's mode and every later chmod (root's "mkdir -p" asks for 0777 and no umask applies
// below a default ACL). The others' entry counts too: it becomes the new file's others' bits.
// The owning group's entry goes to the group new entries get, this folder's when it is
// set-group-ID, else the maker's (root's): a group other than root's on the folder counts.
std::string DefaultAclWriter(int fd, const struct stat& st) {
  std::vector<posix_acl_xattr_entry> list;
  if (std::string unread = ReadAcl(fd, "system.posix_acl_default", &list); !unread.empty()) {
    return unread.replace(0, 3, "its default");
  }
  for (const posix_acl_xattr_entry& entry : list) {
    if (!(le16toh(entry.e_perm) & ACL_WRITE)) continue;
    const uint32_t id = le32toh(entry.e_id);
    constexpr const char* kBelow = " may write what is made in it through its default ACL";
    switch (le16toh(entry.e_tag)) {
      case ACL_USER:
        if (!TrustedOwner(id)) return "user " + std::to_string(id) + kBelow;
        break;
      case ACL_GROUP:
        if (id != 0) return "group " + std::to_string(id) + kBelow;
        break;
      case ACL_GROUP_OBJ:
        if (st.st_gid != 0) return "group " + std::to_string(st.st_gid) + kBelow;
        break;
      case ACL_OTHER:
        return std::string("others") + kBelow;
      default:
        break;
    }
  }
  return {};
}

// What makes the folder `fd` (at `here`, as `st` says) fail the rule, for the log: its owner and
// mode, write through its access ACL, or write its default ACL hands to what is made in it; ""
// when it passes.
std::string FolderFault(const fs::path& here, int fd, const struct stat& st) {
  if (!RootOnlyFolder(st)) return Describe(here, st);
  if (std::string writer = AclWriter(fd, st); !writer.empty()) return here.string() + ": " + writer;
  if (std::string writer = DefaultAclWriter(fd, st); !writer.empty()) return here.string() + ": " + writer;
  return {};
}

std::string OnRefusedMount(const fs::path& here, const FileSystemTrust& trust) {
  return here.string() + ": " + trust.Why();
}

// Plain names only: a way up or an absolute part would leave the held folder.
std::optional<fs::path> PlainSteps(const fs::path& relative) {
  if (relative.is_absolute()) return std::nullopt;
  fs::path steps;
  for (const fs::path& step : relative.lexically_normal()) {
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") steps /= step;
  }
  return steps;
}

// How StepInto treats a missing folder: left missing, made, or made only as a new one (an
// existing name then fails with EEXIST).
enum class Making { kNone, kMissing, kNew };

// Opens the folder `name` of `dir` (at `here`), making it when asked, and checks it. A folder
// made here starts private and gets its owner and mode on its own descriptor. Its mount is
// judged before anything of it is asked (trusted_file_system.h), and `dir`'s before a folder is
// made in it.
UniqueFd StepInto(int dir, const fs::path& here, Making making, unsigned mode, MountJudge& judge, std::string* why) {
  const std::string name = here.filename().string();
  bool made = false;
  if (making != Making::kNone) {
    // In the kernel's own file systems a mkdir makes a kernel object; in one another user
    // serves, that user decides what is made.
    if (FileSystemTrust trust = judge.Judge(dir); !trust.trusted()) {
      *why = OnRefusedMount(here.parent_path(), trust);
      errno = EPERM;
      return {};
    }
    if (::mkdirat(dir, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST || making == Making::kNew) {
      const int error = errno;
      *why = here.string() + ": cannot be made: " + std::strerror(error);
      errno = error;
      return {};
    }
  }
  FileSystemTrust refused;
  UniqueFd next = OpenJudgedFolder(dir, name.c_str(), O_RDONLY, judge, &refused);
  if (!next) {
    int error = errno;
    if (error == EPERM && !refused.trusted()) {
      *why = OnRefusedMount(here, refused);
      errno = EPERM;
      return {};
    }
    // O_DIRECTORY answers a link with ENOTDIR: a link is told apart from a file.
    struct stat entry {};
    if (error == ENOTDIR && ::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
      error = ELOOP;
    }
    *why = Failed(here, error);
    errno = error;
    return {};
  }
  if (made && (::fchown(next.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(next.get(), mode) != 0)) {
    const int error = errno;
    *why = here.string() + ": cannot set its owner and mode: " + std::strerror(error);
    errno = error;
    return {};
  }
  struct stat st {};
  if (::fstat(next.get(), &st) != 0) {
    const int error = errno;
    *why = Failed(here, error);
    errno = error;
    return {};
  }
  if (std::string fault = FolderFault(here, next.get(), st); !fault.empty()) {
    *why = std::move(fault);
    errno = EPERM;
    return {};
  }
  return next;
}

struct Walk {
  UniqueFd dir;    // the start, checked
  fs::path here;   // its path
  fs::path steps;  // plain names from there to the target
  std::string why;
  MountJudge judge;
};

// Where the walk to `folder` starts: "/" (checked like every step), or the sandbox root for a
// folder below it.
Walk Begin(const fs::path& folder) {
  Walk walk;
  const fs::path target = folder.lexically_normal();
  if (!target.is_absolute()) {
    walk.why = folder.string() + ": not an absolute folder";
    errno = EINVAL;
    return walk;
  }
  if (const auto sandbox = SandboxRoot()) {
    const fs::path below = target.lexically_relative(sandbox->lexically_normal());
    if (const auto steps = PlainSteps(below); steps && !below.empty()) {
      FileSystemTrust refused;
      walk.dir = OpenJudgedFolder(AT_FDCWD, sandbox->c_str(), O_RDONLY, walk.judge, &refused);
      if (!walk.dir) walk.why = refused.trusted() ? Failed(*sandbox, errno) : OnRefusedMount(*sandbox, refused);
      walk.here = *sandbox;
      walk.steps = *steps;
      return walk;
    }
  }
  const auto steps = PlainSteps(target.relative_path());
  if (!steps) {
    walk.why = folder.string() + ": goes up a folder";
    errno = EINVAL;
    return walk;
  }
  walk.here = "/";
  walk.steps = *steps;
  FileSystemTrust refused;
  walk.dir = OpenJudgedFolder(AT_FDCWD, "/", O_RDONLY, walk.judge, &refused);
  struct stat st {};
  if (!walk.dir && !refused.trusted() && errno == EPERM) {
    walk.why = OnRefusedMount("/", refused);
  } else if (!walk.dir || ::fstat(walk.dir.get(), &st) != 0) {
    walk.why = Failed("/", errno);
    walk.dir.reset();
  } else if (std::string fault = FolderFault("/", walk.dir.get(), st); !fault.empty()) {
    walk.why = std::move(fault);
    walk.dir.reset();
    errno = EPERM;
  }
  return walk;
}

// Walks `walk` down its steps; stops at the first step that fails (`walk.dir` invalid, `why`
// and errno set) or, with `stop_at_missing`, at the first missing one (`walk.dir` then holds
// the deepest folder that exists and `walk.steps` what is missing).
void Descend(Walk& walk, bool create, unsigned mode, bool stop_at_missing = false) {
  fs::path left = walk.steps;
  for (const fs::path& step : walk.steps) {
    if (!walk.dir) return;
    const fs::path here = walk.here / step;
    // The person's space is never root's to walk: refused by its name, before any call.
    if (const auto space = PersonsSpaceOf(here)) {
      walk.why = here.string() + ": in the person's space " + space->string();
      walk.dir.reset();
      errno = EPERM;
      return;
    }
    std::string why;
    UniqueFd next =
        StepInto(walk.dir.get(), here, create ? Making::kMissing : Making::kNone, mode, walk.judge, &why);
    if (!next && stop_at_missing && errno == ENOENT) {
      walk.steps = left;
      return;
    }
    if (!next) {
      const int error = errno;
      walk.why = std::move(why);
      walk.dir.reset();
      errno = error;
      return;
    }
    walk.dir = std::move(next);
    walk.here = here;
    left = left.lexically_relative(step);
  }
  walk.steps.clear();
}

}  // namespace

bool RootOnlyFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !TrustedOwner(st.st_uid)) return false;
  if (st.st_mode & S_IWOTH) return false;
  return !(st.st_mode & S_IWGRP) || st.st_gid == 0;
}

RootFolder RootFolder::Refused(std::string why) {
  RootFolder refused;
  refused.why_ = std::move(why);
  return refused;
}

RootFolder RootFolder::Open(const fs::path& folder) { return Held(folder, false, 0); }

RootFolder RootFolder::Make(const fs::path& folder, unsigned mode) { return Held(folder, true, mode); }

RootFolder RootFolder::Held(const fs::path& folder, bool create, unsigned mode) {
  Walk walk = Begin(folder);
  Descend(walk, create, mode);
  if (!walk.dir) {
    const int error = errno;
    RootFolder refused = Refused(std::move(walk.why));
    errno = error;
    return refused;
  }
  return RootFolder(std::move(walk.dir), std::move(walk.here));
}

RootFolder RootFolder::Sub(const fs::path& relative, bool create, unsigned mode) const {
  if (!valid()) return Refused(why_);
  const auto steps = PlainSteps(relative);
  if (!steps) {
    errno = EINVAL;
    return Refused(relative.string() + ": not a plain name below " + path_.string());
  }
  Walk walk;
  walk.dir.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  walk.here = path_;
  walk.steps = *steps;
  Descend(walk, create, mode);
  if (!walk.dir) {
    const int error = errno;
    RootFolder refused = Refused(walk.why.empty() ? Failed(path_, error) : std::move(walk.why));
    errno = error;
    return refused;
  }
  return RootFolder(std::move(walk.dir), std::move(walk.here));
}

RootFolder RootFolder::MakeFresh(std::string_view prefix, unsigned mode) const {
  if (!valid()) return Refused(why_);
  constexpr int kAttempts = 8;
  int error = EEXIST;
  std::string why = path_.string() + ": no fresh name found";
  for (int attempt = 0; attempt < kAttempts && error == EEXIST; ++attempt) {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      error = errno;
      why = path_.string() + ": no random name: " + std::strerror(error);
      break;
    }
    const fs::path here = path_ / (std::string(prefix) + BytesToHex(bytes, HexCase::kLower));
    MountJudge judge;
    UniqueFd made = StepInto(fd_.get(), here, Making::kNew, mode, judge, &why);
    if (made) return RootFolder(std::move(made), here);
    error = errno;
    // Made but refused afterwards: nothing of it stays.
    if (error != EEXIST) ::unlinkat(fd_.get(), here.filename().c_str(), AT_REMOVEDIR);
  }
  RootFolder refused = Refused(std::move(why));
  errno = error;
  return refused;
}

std::string RootFolder::Moved() const {
  if (!valid()) {
    errno = EBADF;
    return why_.empty() ? "no folder held" : why_;
  }
  const RootFolder now = Open(path_);
  if (!now) return now.why();
  struct stat held {}, found {};
  if (::fstat(fd_.get(), &held) != 0 || ::fstat(now.fd(), &found) != 0) {
    const int error = errno;
    std::string why = Failed(path_, error);
    errno = error;
    return why;
  }
  if (held.st_dev == found.st_dev && held.st_ino == found.st_ino) return {};
  errno = ESTALE;
  return path_.string() + ": another folder than the one held";
}

UniqueFd RootFolder::OpenProgram(const fs::path& relative, std::string* why) const {
  const fs::path name = relative.filename();
  const RootFolder folder = Sub(relative.parent_path());
  if (!folder || name.empty() || name == "." || name == "..") {
    *why = folder ? relative.string() + ": not a program name" : folder.why();
    return {};
  }
  const fs::path here = folder.path_ / name;
  // O_NONBLOCK: a FIFO under the name must not stall the open.
  UniqueFd program(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!program || ::fstat(program.get(), &st) != 0) {
    *why = Failed(here, errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *why = here.string() + ": not a regular file";
    return {};
  }
  if (!OwnedAndWriteProtected(st, {0, ::geteuid()})) {
    *why = Describe(here, st);
    return {};
  }
  if (const std::string writer = AclWriter(program.get(), st); !writer.empty()) {
    *why = here.string() + ": " + writer;
    return {};
  }
  return program;
}

namespace {

// The bounds of a walk below a held folder: open folders at once, and entries in all. A tree
// beyond them is not vouched for.
constexpr std::size_t kTreeDepth = 48;
constexpr std::size_t kTreeEntries = 200000;

// What makes the entry `name` of the checked folder `dir` (at `here`) fail the rule, for the
// log, with errno set; "" when it passes or is gone. A folder passing is returned held in
// `folder`. A file is opened (never a link, never blocking) and checked by what it holds.
// The entry is held with O_PATH and its mount judged before it is asked anything: a mount
// point below the folder is the mounted file system's.
std::string EntryFault(int dir, const fs::path& here, const char* name, MountJudge& judge, UniqueFd* folder) {
  struct stat seen {};
  const UniqueFd held(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (held) {
    if (FileSystemTrust trust = judge.Judge(held.get()); !trust.trusted()) {
      errno = EPERM;
      return OnRefusedMount(here, trust);
    }
  }
  if (!held || ::fstat(held.get(), &seen) != 0) {
    if (errno == ENOENT) return {};
    const int error = errno;
    std::string why = Failed(here, error);
    errno = error;
    return why;
  }
  if (S_ISLNK(seen.st_mode)) {
    errno = ELOOP;
    return Failed(here, ELOOP);
  }
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) {
    errno = EPERM;
    return here.string() + ": neither a folder nor a regular file";
  }
  const int flags = S_ISDIR(seen.st_mode) ? kFolderFlags : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dir, name, flags));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOENT) return {};
    const int error = errno == ENOTDIR ? ELOOP : errno;
    std::string why = Failed(here, error);
    errno = error;
    return why;
  }
  std::string fault;
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    errno = ESTALE;
    return here.string() + ": changed while it was checked";
  }
  if (S_ISDIR(st.st_mode)) {
    fault = FolderFault(here, fd.get(), st);
    if (fault.empty()) *folder = std::move(fd);
  } else if (!TrustedOwner(st.st_uid) || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
    fault = Describe(here, st);
  } else if (std::string writer = AclWriter(fd.get(), st); !writer.empty()) {
    fault = here.string() + ": " + writer;
  }
  errno = EPERM;
  return fault;
}

struct OpenFolder {
  DIR* dir;
  fs::path here;
};

}  // namespace

std::string RootFolder::CheckTree() const {
  if (!valid()) {
    errno = EBADF;
    return why_.empty() ? "no folder held" : why_;
  }
  std::vector<OpenFolder> open;
  const auto close_all = [&] {
    for (const OpenFolder& f : open) ::closedir(f.dir);
    open.clear();
  };
  // fdopendir owns the descriptor it is given, and reads from its offset: the held folder
  // opened afresh, so that no offset is shared with the held descriptor.
  UniqueFd top(::openat(fd_.get(), ".", kFolderFlags));
  DIR* dir = top ? ::fdopendir(top.get()) : nullptr;
  if (dir == nullptr) return Failed(path_, errno);
  top.release();
  open.push_back({dir, path_});
  std::size_t entries = 0;
  MountJudge judge;
  while (!open.empty()) {
    errno = 0;
    const dirent* entry = ::readdir(open.back().dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int error = errno;
        std::string why = Failed(open.back().here, error);
        close_all();
        errno = error;
        return why;
      }
      ::closedir(open.back().dir);
      open.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path here = open.back().here / name;
    // What an administrator removes to have a tree past the bounds checked: the entry right
    // below the held folder that the walk is in.
    const auto below_top = [&] { return open.size() > 1 ? open[1].here : here; };
    if (++entries > kTreeEntries) {
      const fs::path remove = below_top();
      close_all();
      errno = E2BIG;
      return path_.string() + ": more than " + std::to_string(kTreeEntries) +
             " entries below it, not all checked (the count passed it in " + remove.string() + ")";
    }
    UniqueFd folder;
    if (std::string fault = EntryFault(::dirfd(open.back().dir), here, entry->d_name, judge, &folder);
        !fault.empty()) {
      const int error = errno;
      close_all();
      errno = error;
      return fault;
    }
    if (!folder) continue;
    if (open.size() >= kTreeDepth) {
      const fs::path remove = below_top();
      close_all();
      errno = E2BIG;
      return here.string() + ": more than " + std::to_string(kTreeDepth) + " folders deep, not checked (remove " +
             remove.string() + ")";
    }
    DIR* below = ::fdopendir(folder.get());
    if (below == nullptr) {
      const int error = errno;
      close_all();
      errno = error;
      return Failed(here, error);
    }
    folder.release();
    open.push_back({below, here});
  }
  return {};
}

std::string CheckRootTree(const fs::path& folder) {
  Walk walk = Begin(folder);
  Descend(walk, false, 0, true);
  return walk.dir ? std::string() : walk.why;
}

}  // namespace platform
