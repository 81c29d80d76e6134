#include "platform/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> SandboxRoot() {
  const char* root = std::getenv("KESTRIM_SYSROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return fs::path(root);
}

bool IsElevated() { return geteuid() == 0; }

namespace {

std::optional<uid_t> UidFromEnv(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value > 0x7fffffffUL) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

InteractiveUser GetInteractiveUser() {
  InteractiveUser user;
  if (SandboxRoot()) {
    user.uid = getuid();
  } else if (auto pk = UidFromEnv("PKEXEC_UID")) {
    user.uid = *pk;
  } else if (auto su = UidFromEnv("SUDO_UID")) {
    user.uid = *su;
  } else {
    user.uid = getuid();
  }
  user.gid = getgid();

  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    user.gid = found->pw_gid;
    user.name = found->pw_name;
    user.home = found->pw_dir;
  }
  if (user.uid == getuid()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') user.home = home;
  }
  if (user.home.empty()) user.home = "/";
  return user;
}

bool MustHandToUser() { return geteuid() == 0 && GetInteractiveUser().uid != 0; }

bool HandToUser(const fs::path& path) {
  if (geteuid() != 0) return true;
  const InteractiveUser user = GetInteractiveUser();
  if (user.uid == 0) return true;
  return lchown(path.c_str(), user.uid, user.gid) == 0;
}

bool CreateUserFolders(const fs::path& folder, const fs::path& user_space, unsigned mode) {
  const fs::path target = folder.lexically_normal();
  const fs::path space = user_space.lexically_normal();
  const fs::path rel = target.lexically_relative(space);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  std::error_code ec;
  if (!inside) {
    // Outside the user's space every folder is trusted: plain creation, nothing handed over.
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return fs::is_directory(target, ec);
  }
  // The user's space itself may be reached through links; below it the user could plant one,
  // so each step is taken from the descriptor of the folder above, never following a link.
  if (!fs::is_directory(space, ec) && !CreateUserFolders(space, space.parent_path(), 0755)) return false;
  int dir = ::open(space.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = true;
  for (const fs::path& part : rel) {
    if (part == ".") continue;
    bool created = false;
    if (::mkdirat(dir, part.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      ok = false;
      break;
    }
    if (created && geteuid() == 0) {
      const InteractiveUser user = GetInteractiveUser();
      if (user.uid != 0) ::fchownat(dir, part.c_str(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW);
    }
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (dir < 0) {
      ok = false;
      break;
    }
  }
  if (dir >= 0) ::close(dir);
  return ok;
}

}  // namespace platform
