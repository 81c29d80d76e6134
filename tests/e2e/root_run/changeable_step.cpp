#include "tests/e2e/root_run/changeable_step.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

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

// Why the user can change `name` in `folder` (whose status is `st`), if so.
std::optional<std::string> EntryTheUserCanChange(const std::string& folder, const struct stat& st,
                                                 const std::string& name, const User& user) {
  // The entries of a process's folder in /proc are the kernel's, whoever owns the folder.
  struct statfs fs {};
  if (statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return std::nullopt;
  if (st.st_uid == user.uid) return folder + " is owned by uid " + std::to_string(user.uid);
  std::string writable;
  if ((st.st_mode & S_IWOTH) != 0) writable = "others";
  else if ((st.st_mode & S_IWGRP) != 0 && InGroup(user, st.st_gid)) writable = "its group " + std::to_string(st.st_gid);
  if (writable.empty()) return std::nullopt;
  if ((st.st_mode & S_ISVTX) == 0) return folder + " is writable by " + writable;
  struct stat entry {};
  if (lstat(Join(folder, name).c_str(), &entry) == 0 && entry.st_uid == user.uid) {
    return Join(folder, name) + " is owned by uid " + std::to_string(user.uid) + " in sticky " + folder;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> StepTheUserCanChange(const std::string& path, const User& user) {
  if (path.empty() || path[0] != '/') return "a name relative to a folder the record does not show";
  std::deque<std::string> steps = Steps(path);
  std::string folder = "/";
  for (int links = 0; !steps.empty();) {
    const std::string name = steps.front();
    steps.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      folder = Parent(folder);
      continue;
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return std::nullopt;
    if (auto why = EntryTheUserCanChange(folder, st, name, user)) return why;
    const std::string next = Join(folder, name);
    struct stat entry {};
    if (lstat(next.c_str(), &entry) != 0) return std::nullopt;  // judged up to the nearest folder
    if (S_ISLNK(entry.st_mode)) {
      if (++links > 40) return std::nullopt;
      std::string target(static_cast<std::size_t>(entry.st_size) + 1, '\0');
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n <= 0) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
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

}  // namespace root_run
