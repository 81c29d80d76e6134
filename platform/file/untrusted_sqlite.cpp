#include "platform/file/untrusted_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"
#include "platform/thread/mutex.h"

namespace platform {
namespace {

constexpr char kVfsName[] = "kestrim-held-folder";
constexpr std::string_view kFdPrefix = "/proc/self/fd/";

struct HeldSqliteFolder {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  bool user_space = false;
};

// Folders SQLite files were opened in, held for the life of the process: a connection opens
// its journal and WAL files through the number long after it was opened. One per folder.
Mutex g_held_mutex;
std::vector<HeldSqliteFolder> g_held GUARDED_BY(g_held_mutex);

// The file methods handed out, one copy per set of the unix VFS's (in practice one).
Mutex g_methods_mutex;
std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> g_methods
    GUARDED_BY(g_methods_mutex);

using OpenCall = int (*)(const char*, int, int);
OpenCall g_unix_open = nullptr;
int (*g_unix_xopen)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;
int (*g_unix_access)(sqlite3_vfs*, const char*, int, int*) = nullptr;
int (*g_unix_delete)(sqlite3_vfs*, const char*, int) = nullptr;
sqlite3_vfs g_vfs{};
bool g_vfs_ready = false;

// The held folder a name "/proc/self/fd/<n>/<file>" opens in, and the file's name.
std::optional<HeldSqliteFolder> HeldFolderOf(std::string_view path, std::string_view* file) {
  if (path.substr(0, kFdPrefix.size()) != kFdPrefix) return std::nullopt;
  path.remove_prefix(kFdPrefix.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  int fd = 0;
  for (const char c : path.substr(0, slash)) {
    if (c < '0' || c > '9' || fd > 1000000) return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  *file = path.substr(slash + 1);
  MutexLock lock(g_held_mutex);
  for (const HeldSqliteFolder& held : g_held) {
    if (held.fd == fd) return held;
  }
  return std::nullopt;
}

bool OneFileName(std::string_view file) {
  return !file.empty() && file.find('/') == std::string_view::npos && file != "." && file != "..";
}

// True for the name of one file in a held folder: the only names a connection of this VFS
// uses. A name read from a journal (a super-journal) can be anything the user wrote there.
bool Confined(const char* name) {
  std::string_view file;
  return name != nullptr && HeldFolderOf(name, &file) && OneFileName(file);
}

// The unix VFS's open for every file SQLite opens: in a held folder only one name, never a
// link, and only a regular file the user may keep there.
int HeldOpen(const char* path, int flags, int mode) {
  std::string_view file;
  const std::optional<HeldSqliteFolder> held = HeldFolderOf(path, &file);
  if (!held) return g_unix_open(path, flags, mode);
  if (!OneFileName(file)) {
    errno = EINVAL;
    return -1;
  }
  // Non-blocking while opening: a FIFO planted under a journal's name must not stall the open.
  const bool nonblocking = (flags & O_NONBLOCK) != 0;
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  bool created = false;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    fd = g_unix_open(path, flags | O_EXCL, mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = g_unix_open(path, flags & ~O_CREAT, mode);
  } else {
    fd = g_unix_open(path, flags, mode);
    created = fd >= 0 && (flags & O_EXCL) != 0;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (held->user_space && !UsersOwnFile(st, created))) {
    const int error = S_ISREG(st.st_mode) ? EPERM : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The name through the held folder's descriptor is the full name: resolved to a path it could
// be walked again, through whatever link stands there by then.
int HeldFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!Confined(name)) return SQLITE_CANTOPEN;
  const std::size_t length = std::strlen(name);
  if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// The unix VFS's file methods without shared memory: no "-shm" file is ever mapped here. The
// user may shrink one under the mapping (SIGBUS) or write any index into it, and SQLite trusts
// that index as its own memory. A WAL file is then used only in exclusive locking mode, with
// the index in the connection's own memory; in normal mode SQLite refuses it (SQLITE_CANTOPEN).
const sqlite3_io_methods* WithoutSharedMemory(const sqlite3_io_methods* unix_methods) {
  MutexLock lock(g_methods_mutex);
  for (const auto& [original, copy] : g_methods) {
    if (original == unix_methods) return copy.get();
  }
  auto copy = std::make_unique<sqlite3_io_methods>(*unix_methods);
  copy->xShmMap = nullptr;
  copy->xShmLock = nullptr;
  copy->xShmBarrier = nullptr;
  copy->xShmUnmap = nullptr;
  g_methods.emplace_back(unix_methods, std::move(copy));
  return g_methods.back().second.get();
}

// Files of held folders only; a file with no name is SQLite's own temporary file. A super-journal
// is never ours (no transaction here spans attached files): one named in a journal is refused.
int ConfinedOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (name != nullptr && ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0 || !Confined(name))) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  const int rc = g_unix_xopen(vfs, name, file, flags, out_flags);
  if (rc == SQLITE_OK && file->pMethods != nullptr) file->pMethods = WithoutSharedMemory(file->pMethods);
  return rc;
}

// A journal naming a file elsewhere is damage: an error, so nothing is rolled back or removed.
int ConfinedAccess(sqlite3_vfs* vfs, const char* name, int what, int* result) {
  if (!Confined(name)) return SQLITE_IOERR_ACCESS;
  return g_unix_access(vfs, name, what, result);
}

int ConfinedDelete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  if (!Confined(name)) return SQLITE_IOERR_DELETE;
  return g_unix_delete(vfs, name, sync_folder);
}

void SetUpVfs() {
  sqlite3_vfs* unix = sqlite3_vfs_find("unix");
  if (unix == nullptr || unix->iVersion < 3 || unix->xGetSystemCall == nullptr) return;
  g_unix_open = reinterpret_cast<OpenCall>(unix->xGetSystemCall(unix, "open"));
  if (g_unix_open == nullptr) return;
  // Every unix VFS shares the call; names outside held folders go through unchanged.
  if (unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&HeldOpen)) != SQLITE_OK) return;
  g_unix_xopen = unix->xOpen;
  g_unix_access = unix->xAccess;
  g_unix_delete = unix->xDelete;
  g_vfs = *unix;
  g_vfs.zName = kVfsName;
  g_vfs.xFullPathname = HeldFullPathname;
  g_vfs.xOpen = ConfinedOpen;
  g_vfs.xAccess = ConfinedAccess;
  g_vfs.xDelete = ConfinedDelete;
  g_vfs_ready = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

// The process-long descriptor number of the folder `folder` holds.
int HoldForSqlite(const HeldFolder& folder) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return -1;
  MutexLock lock(g_held_mutex);
  for (const HeldSqliteFolder& held : g_held) {
    if (held.dev == st.st_dev && held.ino == st.st_ino && held.user_space == folder.user_space()) return held.fd;
  }
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  g_held.push_back({st.st_dev, st.st_ino, fd, folder.user_space()});
  return fd;
}

Mutex g_busy_mutex;

// A user's file as its busy waits see it, one per name, kept for the process: the busy handler of
// every connection to it points here.
struct BusyFile {
  explicit BusyFile(std::string file_name) : name(std::move(file_name)) {}
  const std::string name;
  dev_t dev GUARDED_BY(g_busy_mutex) = 0;  // the file last opened under the name
  ino_t ino GUARDED_BY(g_busy_mutex) = 0;
  std::atomic<int> timeout_ms{0};
  std::atomic<bool> unavailable{false};
};

std::vector<std::unique_ptr<BusyFile>> g_busy GUARDED_BY(g_busy_mutex);
std::atomic<SqliteUnavailableNotice> g_notice{nullptr};

bool UnavailableLocked(const std::string& name, const struct stat* st) REQUIRES(g_busy_mutex) {
  for (const auto& file : g_busy) {
    if (!file->unavailable.load()) continue;
    if (file->name == name || (st != nullptr && file->dev == st->st_dev && file->ino == st->st_ino)) return true;
  }
  return false;
}

// The entry of `name` for a connection to the file `st` describes; null when the file is
// unavailable under this name or as the same file under another.
BusyFile* BusyFileOf(const std::string& name, const struct stat& st, int timeout_ms) {
  MutexLock lock(g_busy_mutex);
  if (UnavailableLocked(name, &st)) return nullptr;
  BusyFile* entry = nullptr;
  for (const auto& file : g_busy) {
    if (file->name == name) entry = file.get();
  }
  if (entry == nullptr) entry = g_busy.emplace_back(std::make_unique<BusyFile>(name)).get();
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  entry->timeout_ms.store(timeout_ms);
  return entry;
}

// The busy handler of a user's file: waits in steps of one millisecond (a commit of a few
// milliseconds costs about that much, not SQLite's backed-off steps) up to the time-out, and
// then marks the file unavailable, so that no connection waits on it again.
int WaitOnceForLock(void* arg, int tries) {
  auto* file = static_cast<BusyFile*>(arg);
  if (file->unavailable.load()) return 0;
  // One wait runs on one thread, its tries counted up from 0; anything else starts a new one.
  thread_local const void* waiting_on = nullptr;
  thread_local int last_try = 0;
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0 || waiting_on != arg || tries != last_try + 1) started = now;
  waiting_on = arg;
  last_try = tries;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  if (waited.count() >= file->timeout_ms.load()) {
    waiting_on = nullptr;
    if (!file->unavailable.exchange(true)) {
      if (const SqliteUnavailableNotice notice = g_notice.load()) notice(file->name, static_cast<int>(waited.count()));
    }
    return 0;
  }
  const timespec step{0, 1000 * 1000};
  nanosleep(&step, nullptr);
  return 1;
}

[[noreturn]] void Refuse(const std::filesystem::path& file, const char* what, int error) {
  throw SQLite::Exception(std::string(what) + ": " + file.string() + ": " + std::strerror(error), SQLITE_CANTOPEN);
}

[[noreturn]] void RefuseBusy(const std::filesystem::path& file) {
  throw SQLite::Exception("unavailable for the rest of the run, busy earlier: " + file.string(), SQLITE_BUSY);
}

// The rules for untrusted content; false when SQLite refused one of them.
bool DistrustSqliteContent(sqlite3* db) {
  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
  };
  for (const auto& [setting, value] : settings) {
    int now = -1;
    if (sqlite3_db_config(db, setting, value, &now) != SQLITE_OK || now != value) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<SQLite::Database> OpenUntrustedSqlite(const std::filesystem::path& file, int flags,
                                                      int busy_timeout_ms, unsigned mode) {
  const std::filesystem::path normal = file.lexically_normal();
  if (!normal.is_absolute() || !normal.has_filename() || normal.filename() == "..") Refuse(file, "bad name", EINVAL);
  if (SqliteFileUnavailable(normal)) RefuseBusy(file);
  const HeldFolder folder = HeldFolder::OpenHeld(normal.parent_path());
  if (!folder) Refuse(file, "folder refused", errno);
  return OpenUntrustedSqlite(folder, file, flags, busy_timeout_ms, mode);
}

std::unique_ptr<SQLite::Database> OpenUntrustedSqlite(const HeldFolder& folder, const std::filesystem::path& file,
                                                      int flags, int busy_timeout_ms, unsigned mode) {
  static std::once_flag once;
  std::call_once(once, SetUpVfs);
  if (!g_vfs_ready) Refuse(file, "no SQLite VFS for held folders", ENOSYS);
  const std::filesystem::path normal = file.lexically_normal();
  if (!normal.is_absolute() || !normal.has_filename() || normal.filename() == "..") Refuse(file, "bad name", EINVAL);
  if (SqliteFileUnavailable(normal)) RefuseBusy(file);
  if (!folder) Refuse(file, "folder refused", EBADF);
  const std::string name = normal.filename().native();
  // The file is made (and handed over) or checked here; SQLite itself never creates it.
  const int file_flags = ((flags & SQLITE_OPEN_READWRITE) != 0 ? O_RDWR : O_RDONLY) |
                         ((flags & SQLITE_OPEN_CREATE) != 0 ? O_CREAT : 0);
  const UniqueFd opened = folder.OpenFile(name, file_flags, mode);
  if (!opened) Refuse(file, "file refused", errno);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) Refuse(file, "file refused", errno);
  BusyFile* busy = BusyFileOf(normal.string(), st, busy_timeout_ms);
  if (busy == nullptr) RefuseBusy(file);
  const int held = HoldForSqlite(folder);
  if (held < 0) Refuse(file, "folder not held", errno);
  const std::string through = std::string(kFdPrefix) + std::to_string(held) + "/" + name;
  auto db = std::make_unique<SQLite::Database>(through, (flags & ~SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOFOLLOW,
                                               busy_timeout_ms, kVfsName);
  if (!DistrustSqliteContent(db->getHandle())) Refuse(file, "untrusted-content settings refused", EPERM);
  sqlite3_busy_handler(db->getHandle(), WaitOnceForLock, busy);
  return db;
}

bool SqliteFileUnavailable(const std::filesystem::path& file) {
  MutexLock lock(g_busy_mutex);
  return UnavailableLocked(file.lexically_normal().string(), nullptr);
}

void SetSqliteUnavailableNotice(SqliteUnavailableNotice notice) { g_notice.store(notice); }

std::unique_ptr<SQLite::Database> OpenUntrustedWalSqlite(const std::filesystem::path& file, int busy_timeout_ms,
                                                         unsigned mode) {
  auto db = OpenUntrustedSqlite(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms, mode);
  int now = -1;
  if (sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &now) != SQLITE_OK || now != 1) {
    Refuse(file, "no-checkpoint-at-close setting refused", EPERM);
  }
  // Exclusive before the first read: from then on SQLite keeps the wal-index in the heap.
  db->exec("PRAGMA locking_mode=EXCLUSIVE");
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  return db;
}

}  // namespace platform
