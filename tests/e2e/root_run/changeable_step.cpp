#include "tests/e2e/root_run/changeable_step.h"

#include <linux/magic.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include <algorithm>
#include <deque>

#include "tests/support/access_acl.h"

namespace root_run {
namespace {

std::deque<std::string> Steps(const std::string& path) {
  std::deque<std::string> steps;
  for (std::size_t begin = 0; begin < path.size();) {
    std::size_t slash = path.find('/', begin);
    if (slash == std::string::npos) slash = path.size();
    if (slash > begin) steps.push_back(path.substr(begin, slash - begin));
    begin = slash + 1;
  }
  return steps;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

bool InGroup(const User& user, gid_t gid) {
  return std::find(user.groups.begin(), user.groups.end(), gid) != user.groups.end();
}

bool InProc(const std::string& folder) {
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whom of the user's the access ACL of `folder` lets write in it, if any: an entry for the
// user's uid or for one of the user's groups, as far as the mask lets it, or the others' entry.
std::string AclWriter(const std::string& folder, const User& user) {
  const std::vector<testing_support::AclEntry> acl = testing_support::AccessAclOf(folder);
  unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;  // no mask entry: nothing is masked
  for (const testing_support::AclEntry& entry : acl) {
    if (entry.tag == ACL_MASK) mask = entry.perm;
  }
  for (const testing_support::AclEntry& entry : acl) {
    if ((entry.perm & ACL_WRITE) == 0) continue;
    const bool masked = (mask & ACL_WRITE) == 0;
    if (entry.tag == ACL_USER && entry.id == user.uid && !masked) return "uid " + std::to_string(entry.id);
    if (entry.tag == ACL_GROUP && InGroup(user, entry.id) && !masked) return "group " + std::to_string(entry.id);
    if (entry.tag == ACL_OTHER) return "others";
  }
  return {};
}

// Why the user can change `name` in `folder` (whose status is `st`), if so.
std::optional<std::string> EntryTheUserCanChange(const std::string& folder, const struct stat& st,
                                                 const std::string& name, const User& user, bool plantable) {
  // The entries of a process's folder in /proc are the kernel's, whoever owns the folder.
  if (InProc(folder)) return std::nullopt;
  if (st.st_uid == user.uid) return folder + " is owned by uid " + std::to_string(user.uid);
  std::string writable;
  if ((st.st_mode & S_IWOTH) != 0) writable = "others";
  else if ((st.st_mode & S_IWGRP) != 0 && InGroup(user, st.st_gid)) writable = "its group " + std::to_string(st.st_gid);
  else if (const std::string acl = AclWriter(folder, user); !acl.empty()) writable = acl + " through its ACL";
  if (writable.empty()) return std::nullopt;
  if ((st.st_mode & S_ISVTX) == 0) return folder + " is writable by " + writable;
  if (plantable) {
    return Join(folder, name) + " is opened with O_CREAT but not O_EXCL in sticky " + folder + ", writable by " +
           writable;
  }
  struct stat entry {};
  if (lstat(Join(folder, name).c_str(), &entry) != 0) {
    return Join(folder, name) + " is missing in sticky " + folder + ", writable by " + writable;
  }
  if (entry.st_uid == user.uid) {
    return Join(folder, name) + " is owned by uid " + std::to_string(user.uid) + " in sticky " + folder;
  }
  return std::nullopt;
}

// The walk from `folder` along `steps`, judging each step's entry; the last only when
// `judge_last`.
std::optional<std::string> Walk(std::string folder, std::deque<std::string> steps, bool judge_last, const User& user,
                                bool plantable) {
  for (int links = 0; !steps.empty();) {
    const std::string name = steps.front();
    steps.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      folder = Parent(folder);
      continue;
    }
    if (steps.empty() && !judge_last) return std::nullopt;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return std::nullopt;
    if (auto why = EntryTheUserCanChange(folder, st, name, user, plantable && steps.empty())) return why;
    const std::string next = Join(folder, name);
    struct stat entry {};
    if (lstat(next.c_str(), &entry) != 0) return std::nullopt;  // not there in a folder only root can change
    if (S_ISLNK(entry.st_mode)) {
      if (++links > 40) return std::nullopt;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n <= 0) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      // A link of a process's folder in /proc (exe, cwd, fd/N) is the kernel's: it leads to the
      // very file or folder, not along the name it shows.
      if (InProc(folder) && folder != "/proc") {
        if (target[0] != '/' || steps.empty()) return std::nullopt;
        folder = target;
        continue;
      }
      std::deque<std::string> through = Steps(target);
      steps.insert(steps.begin(), through.begin(), through.end());
      if (target[0] == '/') folder = "/";
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) return std::nullopt;
    folder = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> StepTheUserCanChange(const std::string& path, const User& user, bool plantable) {
  if (path.empty() || path[0] != '/') return "a name relative to a folder the record does not show";
  return Walk("/", Steps(path), true, user, plantable);
}

std::optional<std::string> FollowedStepTheUserCanChange(const std::string& folder, const std::string& name,
                                                        bool follow_last, const User& user, bool plantable) {
  if (folder.empty() || folder[0] != '/') return "a name relative to a folder the record does not show";
  if (!name.empty() && name[0] == '/') return StepTheUserCanChange(name, user, plantable);
  return Walk(folder, Steps(name), follow_last, user, plantable);
}

std::optional<std::string> ProgramOthersCanChange(const std::string& path) {
  // A name relative to a folder the record does not show is judged as a path already.
  struct stat st {};
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return path + " is owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " has mode " + mode + ": its group or others may write it";
  }
  return std::nullopt;
}

}  // namespace root_run
