#include "platform/file/person_reach.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/file/posix_acl.h"
#include "platform/file/trusted_file_system.h"
#include "platform/file/unique_fd.h"
#include "platform/identity.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool InGroup(const Person& person, gid_t gid) {
  return person.gid == gid || std::find(person.groups.begin(), person.groups.end(), gid) != person.groups.end();
}

// Whether `person` may search the folder `fd` (as `st` says), as the kernel's permission check
// with its POSIX ACL decides.
bool MaySearch(int fd, const struct stat& st, const Person& person) {
  if (person.uid == 0) return true;  // root searches every folder
  if (person.uid == st.st_uid) return (st.st_mode & S_IXUSR) != 0;
  std::vector<posix_acl_xattr_entry> acl;
  if (!ReadAcl(fd, "system.posix_acl_access", &acl).empty()) return false;
  if (acl.empty()) return (st.st_mode & (InGroup(person, st.st_gid) ? S_IXGRP : S_IXOTH)) != 0;
  // A named user entry for the person decides; else any matching group entry that grants; a
  // matching group without it leaves the others' entry out. Both go through the mask.
  std::optional<bool> user_grants;
  bool group_matched = false, group_grants = false;
  unsigned mask = ACL_EXECUTE;
  for (const posix_acl_xattr_entry& entry : acl) {
    const unsigned tag = le16toh(entry.e_tag), perm = le16toh(entry.e_perm);
    const uint32_t id = le32toh(entry.e_id);
    if (tag == ACL_USER && id == person.uid && !user_grants) user_grants = (perm & ACL_EXECUTE) != 0;
    if ((tag == ACL_GROUP_OBJ && InGroup(person, st.st_gid)) || (tag == ACL_GROUP && InGroup(person, id))) {
      group_matched = true;
      group_grants = group_grants || (perm & ACL_EXECUTE) != 0;
    }
    if (tag == ACL_MASK) mask = perm;
  }
  if (user_grants) return *user_grants && (mask & ACL_EXECUTE) != 0;
  if (group_matched) return group_grants && (mask & ACL_EXECUTE) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

Person InteractivePerson() {
  const InteractiveUser user = GetInteractiveUser();
  return Person{user.uid, user.gid, UserGroups(user)};
}

bool PersonReaches(const fs::path& path, const Person& person) {
  const fs::path target = path.lexically_normal();
  if (!target.is_absolute()) return false;
  fs::path start = "/";
  fs::path steps = target.relative_path();
  if (const auto sandbox = SandboxRoot()) {
    const fs::path below = target.lexically_relative(sandbox->lexically_normal());
    if (!below.empty() && *below.begin() != "..") {
      start = *sandbox;
      steps = below;
    }
  }
  // Each step held with O_PATH and its mount judged before it is asked anything: a mount root
  // does not trust (another user's FUSE, a network one) ends the walk, reachable. Its mount
  // point is in the mount table for anyone to read; below it the root-only rule looks no
  // further and refuses it (trusted_file_system.h, the one judgement for both).
  MountJudge judge;
  FileSystemTrust refused;
  UniqueFd dir = OpenJudgedFolder(AT_FDCWD, start.c_str(), O_RDONLY, judge, &refused);
  if (!dir) return !refused.trusted() && errno == EPERM;
  bool check = start == "/";  // the sandbox root is the tests' own: the person's stand-in enters
  fs::path here = start;
  for (const fs::path& step : steps) {
    if (step.empty() || step == ".") continue;
    if (step == "..") return false;
    struct stat st {};
    if (check && (::fstat(dir.get(), &st) != 0 || !MaySearch(dir.get(), st, person))) return false;
    check = true;
    // The person's own space: the person sees what is there, and root never looks.
    here /= step;
    if (PersonsSpaceOf(here)) return true;
    UniqueFd next = OpenJudgedFolder(dir.get(), step.c_str(), O_RDONLY, judge, &refused);
    if (!next && errno == EPERM && !refused.trusted()) return true;
    // Missing, a link or not a folder: seen from the folder above. Any other failure tells
    // nothing, and counts as out of reach.
    if (!next) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    dir = std::move(next);
  }
  return true;
}

std::string ForPerson(const fs::path& path, std::string why, const Person& person) {
  if (PersonReaches(path, person)) return why;
  return kBeyondReach;
}

}  // namespace platform
