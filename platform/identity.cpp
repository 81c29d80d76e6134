/*
 * Works out who the installer acts for: the sandbox root from KESTRIM_SYSROOT, elevation, and the
 * interactive user chosen from PKEXEC_UID, SUDO_UID or the real uid. User-database entries are
 * read through AccountOf, which caches each found entry in a process-wide map under a mutex, so
 * frequent calls stay cheap. GetInteractiveUser then applies HOME and a rule on the home, and
 * UserGroups and PersonsSpaceOf build on its result.
 */
#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/thread/mutex.h"

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> SandboxRoot() {
  const char* root = std::getenv("KESTRIM_SYSROOT");
  // An empty KESTRIM_SYSROOT counts as unset.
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
  // The whole text must be a decimal number no larger than 0x7fffffff. "1000" gives 1000, while
  // "1000x" or "-1" give nothing, and the caller then tries its next source.
  if (ec != std::errc() || ptr != end || value > 0x7fffffffUL) return std::nullopt;
  return static_cast<uid_t>(value);
}

struct Account {
  gid_t gid = 0;
  std::string name;
  std::string home;
};

struct Accounts {
  Mutex mutex;
  std::map<uid_t, Account> entries GUARDED_BY(mutex);
};

// The user database's entry of `uid`, read once per user for the process: an entry does not
// change while a run lasts, and the user's space asks for it with every file it touches, several
// times per analytics event. Only a found entry is kept.
std::optional<Account> AccountOf(uid_t uid) {
  static Accounts* const accounts = new Accounts;  // never freed: a thread may still ask at exit
  MutexLock lock(accounts->mutex);
  // The lock is held through getpwuid_r, so lookups of different users run one at a time.
  if (const auto it = accounts->entries.find(uid); it != accounts->entries.end()) return it->second;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry or a failed lookup is not cached, so it is retried on the next call.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return accounts->entries.emplace(uid, Account{found->pw_gid, found->pw_name, found->pw_dir}).first->second;
}

}  // namespace

InteractiveUser GetInteractiveUser() {
  InteractiveUser user;
  // Under a sandbox, PKEXEC_UID and SUDO_UID are ignored.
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

  if (const std::optional<Account> account = AccountOf(user.uid)) {
    user.gid = account->gid;
    user.name = account->name;
    user.home = account->home;
  }
  // HOME is used only for the process's own real user; for a pkexec or sudo caller, the database
  // home is kept.
  if (user.uid == getuid()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') user.home = home;
  }
  // A home of "/" would put the user's files among the machine's.
  if (!user.home.is_absolute() || user.home.lexically_normal() == user.home.root_path()) user.home.clear();
  return user;
}

std::vector<gid_t> UserGroups(const InteractiveUser& user) {
  std::vector<gid_t> groups;
  if (!user.name.empty()) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    // getgrouplist fails when 64 slots are too few and sets count to the number needed, so one
    // retry with that size follows; a second failure gives count 0.
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  // With no name or no groups, the primary gid alone is returned, so the list is never empty.
  if (groups.empty()) groups.push_back(user.gid);
  return groups;
}

std::optional<InteractiveUser> AccountUser(uid_t uid) {
  const std::optional<Account> account = AccountOf(uid);
  if (!account) return std::nullopt;
  // Unlike GetInteractiveUser, this does not consult HOME and does not clear a "/" or relative
  // home.
  return InteractiveUser{uid, account->gid, account->name, account->home};
}

std::optional<std::filesystem::path> PersonsSpaceOf(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const InteractiveUser user = GetInteractiveUser();
  // A process running as the user itself has no other person's space.
  if (geteuid() == user.uid) return std::nullopt;
  const fs::path target = path.lexically_normal();
  for (const fs::path& space : {user.home, fs::path("/run/user") / std::to_string(user.uid)}) {
    const fs::path folder = space.lexically_normal();
    // An empty home or a home of "/" is skipped, so it cannot claim every path.
    if (!folder.is_absolute() || folder == folder.root_path()) continue;
    const fs::path below = target.lexically_relative(folder);
    // The folder itself counts: /home/a relative to /home/a gives ".", which is accepted.
    if (!below.empty() && *below.begin() != "..") return folder;
  }
  return std::nullopt;
}

}  // namespace platform
