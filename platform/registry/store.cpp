#include "platform/registry/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/file/create_folders.h"
#include "platform/file/unique_fd.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "platform/person/sqlite_files.h"
#include "platform/registry/persons_hive.h"
#include "platform/thread/mutex.h"

namespace platform::registry {
namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;
// HKCU's one wait is within the person's process's request bound, so a hive the person keeps
// locked answers kBusy instead of ending that process.
static_assert(std::chrono::milliseconds(kUserBusyTimeoutMs) < person::kRequestBound);
constexpr int64_t kRootId = 1;

// Values sit in a table of row numbers and are found by the index of (key, name): SQLite reads
// every record it compares with whole when it searches an ordered table, so in a table ordered
// by (key, name) itself, as a table without row ids is, every write (which searches for its
// row or its place) would load the huge values beside it. The index's records hold names only.
constexpr const char* kValueColumns =
    "(key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, name));";

const std::string& SchemaSql() {
  static const std::string sql = std::string(
                                     "CREATE TABLE IF NOT EXISTS keys("
                                     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                     " parent INTEGER,"
                                     " name TEXT NOT NULL COLLATE NOCASE,"
                                     " UNIQUE(parent, name));"
                                     "CREATE TABLE IF NOT EXISTS vals") +
                                 kValueColumns + "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, '');";
  return sql;
}

// A hive whose values are a table without row ids (as hives were first made, or as a user
// wrote one) gets the table above before its first write, in that write's transaction. The
// copy is a scan, which never compares records; data over the bound, or not bytes, is damage
// no read hands out and is left behind unread.
// A table the user wrote may hold names that differ in ASCII case only under one key, which
// the new index refuses. A read took the first of them its scan met (kLoadValue scans the same
// table in the same order), so the copy keeps that one and drops the later ones; damaged data
// holds its name's place as text until every row is in, so a twin behind it does not take over.
const std::string& MoveValuesSql() {
  static const std::string sql =
      std::string("CREATE TABLE vals_rows") + kValueColumns +
      "INSERT INTO vals_rows(key, name, type, data) SELECT key, name, type,"
      " CASE WHEN typeof(data) = 'blob' AND length(data) <= " +
      std::to_string(kMaxValueBytes) +
      " THEN data ELSE '' END FROM vals WHERE true ON CONFLICT(key, name) DO NOTHING;"
      "DELETE FROM vals_rows WHERE typeof(data) <> 'blob';"
      "DROP TABLE vals;"
      "ALTER TABLE vals_rows RENAME TO vals;";
  return sql;
}

// Win32 names end at their first NUL.
std::string_view CutAtNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

long MapSqliteError(int code) {
  switch (code & 0xff) {
    case SQLITE_OK: return kSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return kAccessDenied;
    case SQLITE_NOMEM: return kNotEnoughMemory;
    case SQLITE_FULL: return kDiskFull;
    case SQLITE_CANTOPEN: return kCantOpen;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return kRegistryCorrupt;
    case SQLITE_IOERR: return kRegistryIoFailed;
    default: return kBadDb;
  }
}

// Splits a key path into its names; HKCR's keys live under HKLM\SOFTWARE\Classes.
bool SplitPath(Hive hive, std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (hive == Hive::kClassesRoot) {
    names->push_back("SOFTWARE");
    names->push_back("Classes");
  }
  path = CutAtNul(path);
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    const size_t sep = path.find('\\', start);
    const std::string_view part = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part.empty()) return false;
    names->emplace_back(part);
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

// Creates an empty hive file, and its folder when missing (HKCU's 0700, HKLM's 0755), without
// following a link at the file's name.
long CreateHiveFile(Hive hive, const fs::path& file) {
  const bool user = hive == Hive::kCurrentUser;
  if (!CreateMachineFolders(file.parent_path(), user ? 0700 : 0755)) {
    return errno == EACCES || errno == EPERM || errno == EROFS ? kAccessDenied : kCantOpen;
  }
  const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, user ? 0600 : 0644));
  if (!fd && errno != EEXIST) {  // EEXIST: another process made it first
    return errno == EACCES || errno == EPERM || errno == EROFS ? kAccessDenied : kCantOpen;
  }
  return kSuccess;
}

// HKCU is given up after one wait per process: set once a wait on it ran out.
std::atomic<bool> g_user_hive_busy{false};

// Waits for another connection's lock in steps of one millisecond, up to kBusyTimeoutMs
// (HKLM's, `arg` null) or kUserBusyTimeoutMs once per process (HKCU's, `arg` non-null).
// SQLite's own time-out handler sleeps 1, 2, 5, 10, 15, 20, 25 ... ms between tries, so a read
// that meets a commit of a few milliseconds waited some fifty; a hive's locks are held briefly.
int WaitForLock(void* arg, int tries) {
  const bool user = arg != nullptr;
  if (user && g_user_hive_busy.load()) return 0;
  if (tries >= (user ? kUserBusyTimeoutMs : kBusyTimeoutMs)) {
    if (user && !g_user_hive_busy.exchange(true)) {
      person::sqlite::TellBusy(HiveFile(Hive::kCurrentUser), kUserBusyTimeoutMs);
    }
    return 0;
  }
  const timespec step{0, 1000 * 1000};
  nanosleep(&step, nullptr);
  return 1;
}

// The statements a connection keeps prepared, so that a call binds and steps them instead of
// compiling its SQL afresh.
enum class Query {
  kHasSchema,
  kValuesWithoutRowids,
  kFindChild,
  kInsertKey,
  kPutValue,
  kRemoveValue,
  kKeyAlive,
  kLoadValue,
  kEnumKey,
  kEnumValue,
  kHasSubKey,
  kDeleteKeyValues,
  kDeleteKey,
  kCount,
};

const char* SqlOf(Query query) {
  switch (query) {
    case Query::kHasSchema:
      return "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals')";
    case Query::kValuesWithoutRowids: return "SELECT wr FROM pragma_table_list WHERE schema='main' AND name='vals'";
    case Query::kFindChild: return "SELECT id FROM keys WHERE parent=? AND name=?";
    case Query::kInsertKey: return "INSERT INTO keys(parent, name) VALUES(?, ?)";
    case Query::kPutValue:
      return "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?) "
             "ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data";
    case Query::kRemoveValue: return "DELETE FROM vals WHERE key=? AND name=?";
    case Query::kKeyAlive: return "SELECT 1 FROM keys WHERE id=?";
    // Values are found by a scan, not a search: a read changes nothing, so it meets the hive in
    // whatever layout it has, and in a table without row ids (an earlier hive's, or one a user
    // wrote) SQLite's search reads every record it compares with whole, data and all. The scan
    // reads the size and type from the record's header and loads only data within the bound.
    case Query::kLoadValue:
      return "SELECT type, CASE WHEN typeof(data) <> 'blob' THEN NULL WHEN length(data) <= ?3 THEN data END "
             "FROM vals WHERE +key=?1 AND +name=?2";
    case Query::kEnumKey: return "SELECT name FROM keys WHERE parent=? ORDER BY name, id LIMIT 1 OFFSET ?";
    case Query::kEnumValue: return "SELECT name FROM vals WHERE +key=? ORDER BY name LIMIT 1 OFFSET ?";
    case Query::kHasSubKey: return "SELECT 1 FROM keys WHERE parent=? LIMIT 1";
    case Query::kDeleteKeyValues: return "DELETE FROM vals WHERE key=?";
    case Query::kDeleteKey: return "DELETE FROM keys WHERE id=?";
    case Query::kCount: break;
  }
  return "";
}
constexpr size_t kQueryCount = static_cast<size_t>(Query::kCount);

struct Connection {
  std::unique_ptr<SQLite::Database> db;
  bool writable = false;
  // Prepared on first use. Declared after db: finalized before it closes.
  std::array<std::unique_ptr<SQLite::Statement>, kQueryCount> statements;
};

// One use of a kept statement: the caller binds every parameter. Its end resets the statement
// and clears its bindings, also after a step that threw, so the next use starts afresh and a
// read left half-stepped holds no lock on the file.
class Use {
 public:
  Use(Connection& conn, Query query) {
    std::unique_ptr<SQLite::Statement>& kept = conn.statements[static_cast<size_t>(query)];
    if (!kept) kept = std::make_unique<SQLite::Statement>(*conn.db, SqlOf(query));
    stmt_ = kept.get();
  }
  ~Use() {
    stmt_->tryReset();
    try {
      stmt_->clearBindings();  // sqlite3_clear_bindings cannot fail
    } catch (...) {
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  SQLite::Statement& operator*() const { return *stmt_; }
  SQLite::Statement* operator->() const { return stmt_; }

 private:
  SQLite::Statement* stmt_ = nullptr;
};

// Opens a hive file. Readers that may write open it read-write too, so that a hot journal
// left by a killed writer is rolled back at once. The file is this process's own to reach (HKCU
// only in the person's own process, or a process that is the person): the kernel judges the
// access.
long OpenHive(Hive hive, bool want_write, bool create, Connection* out) {
  const fs::path file = HiveFile(hive);
  const bool user = hive == Hive::kCurrentUser;
  if (user && g_user_hive_busy.load()) return kBusy;
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno == EACCES ? kAccessDenied : kCantOpen;
    if (!create) return kFileNotFound;
    if (long rc = CreateHiveFile(hive, file); rc != kSuccess) return rc;
    if (lstat(file.c_str(), &st) != 0) return kCantOpen;
  }
  if (!S_ISREG(st.st_mode)) return kAccessDenied;
  const bool can_write = faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
  if (want_write && !can_write) return kAccessDenied;
  if (faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) return kAccessDenied;
  const int flags = (can_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW |
                    SQLITE_OPEN_FULLMUTEX;
  out->db = std::make_unique<SQLite::Database>(file.string(), flags, user ? kUserBusyTimeoutMs : kBusyTimeoutMs);
  sqlite3_busy_handler(out->db->getHandle(), WaitForLock, user ? &g_user_hive_busy : nullptr);
  out->writable = can_write && sqlite3_db_readonly(out->db->getHandle(), "main") == 0;
  if (want_write && !out->writable) return kAccessDenied;
  if (out->writable) {
    out->db->exec("PRAGMA journal_mode=DELETE");
    out->db->exec("PRAGMA synchronous=FULL");
  }
  return kSuccess;
}

// A connection and the lock that keeps each call on it one transaction of its own, also when
// several key handles on several threads share it.
struct SharedConnection {
  Mutex mutex;
  Connection conn GUARDED_BY(mutex);
};

// What must stay the same for a kept connection to still stand for the hive file: the file
// itself (a replaced file is another inode; ours stays allocated while we hold it open) and
// the permissions the open was judged by.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const fs::path& file) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid};
}

// The connections kept for the run, one per hive file: opening a hive (file checks, the open,
// reading the schema, preparing the statements) costs far more than a read, and about as much
// as a write's commit without its syncs. SQLite compares the file's change
// counter at the start of every transaction and drops its cached pages when another connection
// (of this process or another) committed since, so a kept connection reads every commit; only
// a file replaced or given other permissions since the open needs opening afresh. A child
// after fork starts without them (a connection must not cross a fork).
class KeptConnections {
 public:
  static KeptConnections& Instance() {
    static std::once_flag once;
    std::call_once(once, [] {
      pthread_atfork(nullptr, nullptr, [] { abandoned_.store(current_.exchange(nullptr)); });
    });
    KeptConnections* kept = current_.load();
    if (kept == nullptr) {
      auto* made = new KeptConnections();  // lives until the process ends (or forks)
      if (current_.compare_exchange_strong(kept, made)) return *made;
      delete made;
    }
    return *kept;
  }

  long Get(Hive hive, std::shared_ptr<SharedConnection>* out) {
    const fs::path file = HiveFile(hive);
    const size_t slot = hive == Hive::kCurrentUser ? 0 : 1;  // HKCR lives in the HKLM file
    MutexLock lock(mutex_);
    Slot& kept = slots_[slot];
    const std::optional<FileIdentity> before = IdentityOf(file);
    if (kept.conn && kept.file == file && before && kept.identity == *before) {
      *out = kept.conn;
      return kSuccess;
    }
    kept = Slot{};
    auto shared = std::make_shared<SharedConnection>();
    {
      MutexLock conn_lock(shared->mutex);
      if (long rc = OpenHive(hive, false, false, &shared->conn); rc != kSuccess) return rc;
    }
    // Kept only when the file stayed the same during the open; used once otherwise.
    const std::optional<FileIdentity> after = IdentityOf(file);
    if (before && after && *before == *after) kept = Slot{file, *after, shared};
    *out = std::move(shared);
    return kSuccess;
  }

 private:
  struct Slot {
    fs::path file;
    FileIdentity identity;
    std::shared_ptr<SharedConnection> conn;
  };

  KeptConnections() = default;

  static inline std::atomic<KeptConnections*> current_{nullptr};
  static inline std::atomic<KeptConnections*> abandoned_{nullptr};  // the parent's, in a child
  Mutex mutex_;
  Slot slots_[2] GUARDED_BY(mutex_);
};

// Runs `apply` in a connection that may write to the hive: the kept one when it was opened for
// writing (the hive's checks were made then, and its file is still the one they judged), else one
// opened for this write, which makes a missing hive file when `create` is set. A write on the
// kept connection holds its lock: readers of this process wait for the commit.
template <typename Apply>
long WithWriter(Hive hive, bool create, Apply&& apply) {
  std::shared_ptr<SharedConnection> kept;
  if (KeptConnections::Instance().Get(hive, &kept) == kSuccess) {
    MutexLock lock(kept->mutex);
    if (kept->conn.writable) return apply(kept->conn);
  }
  Connection conn;
  if (long rc = OpenHive(hive, true, create, &conn); rc != kSuccess) return rc;
  return apply(conn);
}

// Asked on every call, not remembered: the file may have been emptied in place since (the same
// file, so the connection stays), and stepping the prepared query costs little.
bool HasSchema(Connection& conn) {
  Use q(conn, Query::kHasSchema);
  return q->executeStep() && q->getColumn(0).getInt() == 2;
}

// Before a write: false when the hive has no tables and `create` is not set; else its tables
// are there afterwards, values in the table of row numbers.
bool ReadyToWrite(Connection& conn, bool create) {
  if (!HasSchema(conn)) {
    if (create) conn.db->exec(SchemaSql());
    return create;
  }
  bool without_rowids = false;
  {
    Use q(conn, Query::kValuesWithoutRowids);
    without_rowids = q->executeStep() && q->getColumn(0).getInt() != 0;
  }
  if (without_rowids) conn.db->exec(MoveValuesSql());
  return true;
}

std::optional<int64_t> FindChild(Connection& conn, int64_t parent, const std::string& name) {
  Use q(conn, Query::kFindChild);
  q->bind(1, parent);
  q->bind(2, name);
  if (q->executeStep()) return q->getColumn(0).getInt64();
  return std::nullopt;
}

// The id of the key named by the path below the root, if there is such a key.
std::optional<int64_t> FindPath(Connection& conn, const std::vector<std::string>& names) {
  int64_t id = kRootId;
  for (const std::string& name : names) {
    auto child = FindChild(conn, id, name);
    if (!child) return std::nullopt;
    id = *child;
  }
  return id;
}

// The id of the key named by the path below the root, creating every missing key on the way.
int64_t CreatePath(Connection& conn, const std::vector<std::string>& names) {
  int64_t id = kRootId;
  for (const std::string& name : names) {
    if (auto child = FindChild(conn, id, name)) {
      id = *child;
      continue;
    }
    Use ins(conn, Query::kInsertKey);
    ins->bind(1, id);
    ins->bind(2, name);
    ins->exec();
    id = conn.db->getLastInsertRowid();
  }
  return id;
}

void PutValue(Connection& conn, int64_t key, const std::string& name, uint32_t type, const uint8_t* data,
              uint32_t size) {
  Use up(conn, Query::kPutValue);
  up->bind(1, key);
  up->bind(2, name);
  up->bind(3, static_cast<int64_t>(type));
  if (size == 0) up->bind(4, static_cast<const void*>(""), 0);
  else up->bind(4, static_cast<const void*>(data), static_cast<int>(size));
  up->exec();
}

// False when the key has no such value.
bool RemoveValue(Connection& conn, int64_t key, const std::string& name) {
  Use del(conn, Query::kRemoveValue);
  del->bind(1, key);
  del->bind(2, name);
  return del->exec() > 0;
}

bool KeyAlive(Connection& conn, int64_t id) {
  Use q(conn, Query::kKeyAlive);
  q->bind(1, id);
  return q->executeStep();
}

// The value's type and data into *out: kSuccess, kFileNotFound when the key has no such value,
// kValueTooLarge when its data is over the bound (or no bytes at all).
long LoadValue(Connection& conn, int64_t key, const std::string& name, Value* out) {
  Use q(conn, Query::kLoadValue);
  q->bind(1, key);
  q->bind(2, name);
  q->bind(3, static_cast<int64_t>(kMaxValueBytes));
  if (!q->executeStep()) return kFileNotFound;
  const SQLite::Column blob = q->getColumn(1);
  if (blob.isNull()) return kValueTooLarge;
  out->type = static_cast<uint32_t>(q->getColumn(0).getInt64());
  const auto* bytes = static_cast<const uint8_t*>(blob.getBlob());
  out->data.assign(bytes, bytes + blob.getBytes());
  return kSuccess;
}

template <typename F>
long Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    return MapSqliteError(e.getErrorCode());
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  } catch (...) {
    return kBadDb;
  }
}

// The name of the index-th row in name order of a key's sub-keys or values (kEnumKey,
// kEnumValue), handed to `take` in the same transaction; its result is the call's.
template <typename F>
long EnumRow(SharedConnection& shared, int64_t id, Query query, uint32_t index, F&& take) {
  MutexLock lock(shared.mutex);
  Connection& conn = shared.conn;
  SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::DEFERRED);
  if (!HasSchema(conn)) return kNoMoreItems;
  if (!KeyAlive(conn, id)) return kKeyDeleted;
  std::string name;
  {
    Use q(conn, query);
    q->bind(1, id);
    q->bind(2, static_cast<int64_t>(index));
    if (!q->executeStep()) return kNoMoreItems;
    name = q->getColumn(0).getString();
  }
  if (long rc = take(conn, std::move(name)); rc != kSuccess) return rc;
  tx.commit();
  return kSuccess;
}

// Where a hive's operations run, chosen by the route to the person's space: here, in the
// person's process (persons_hive.h), or nowhere (kBusy).
enum class Way { kHere, kPerson, kBusy };

Way WayTo(Hive hive) {
  if (hive != Hive::kCurrentUser) return Way::kHere;
  switch (person::RouteToPersonsSpace()) {
    case person::Route::kDirect: return g_user_hive_busy.load() ? Way::kBusy : Way::kHere;
    case person::Route::kPerson: return Way::kPerson;
    case person::Route::kUnavailable: return Way::kBusy;
  }
  return Way::kBusy;
}

// A batch's writes, their paths split already, in one transaction on this process's hive file.
long CommitHere(Hive hive, const std::vector<BatchWrite>& writes, const std::vector<std::vector<std::string>>& paths) {
  return Guarded([&]() -> long {
    return WithWriter(hive, true, [&](Connection& conn) -> long {
      // Rolled back by its destructor unless every write went in.
      SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::IMMEDIATE);
      ReadyToWrite(conn, true);
      for (size_t i = 0; i < writes.size(); ++i) {
        const BatchWrite& w = writes[i];
        if (w.op == BatchWrite::Op::kDeleteValue) {
          // A missing key is not made for it.
          if (const std::optional<int64_t> id = FindPath(conn, paths[i])) RemoveValue(conn, *id, w.name);
          continue;
        }
        const int64_t id = CreatePath(conn, paths[i]);
        if (w.op == BatchWrite::Op::kSetValue) {
          PutValue(conn, id, w.name, w.type, w.data.data(), static_cast<uint32_t>(w.data.size()));
        }
      }
      tx.commit();
      return kSuccess;
    });
  });
}

// The paths of a batch's writes split (kBadPathname for a bad one), and their data in bounds.
long SplitBatch(Hive hive, const std::vector<BatchWrite>& writes, std::vector<std::vector<std::string>>* paths) {
  paths->assign(writes.size(), {});
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!SplitPath(hive, writes[i].path, &(*paths)[i])) return kBadPathname;
    if (writes[i].data.size() > UINT32_MAX) return kInvalidParameter;
  }
  return kSuccess;
}

}  // namespace

fs::path HiveFile(Hive hive) {
  return FolderPath(hive == Hive::kCurrentUser ? Folder::kRegistryHkcu : Folder::kRegistryHklm);
}

std::string_view HiveName(Hive hive) {
  switch (hive) {
    case Hive::kCurrentUser: return "HKEY_CURRENT_USER";
    case Hive::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

// A handle on this process's hive file holds its connection; one on the person's hive (remote)
// holds the key's id there.
struct Key::Impl {
  std::shared_ptr<SharedConnection> shared;
  Hive hive = Hive::kLocalMachine;
  int64_t id = 0;
  bool writable = false;
  bool remote = false;

  // kBusy once this process gave up the user hive.
  bool GivenUp() const { return hive == Hive::kCurrentUser && g_user_hive_busy.load(); }
};

Key::Key() = default;
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

bool Key::is_open() const { return impl_ != nullptr; }
void Key::Close() { impl_.reset(); }

long Key::Open(Hive hive, std::string_view path, Access access, Key* out) {
  out->Close();
  std::vector<std::string> names;
  if (!SplitPath(hive, path, &names)) return kBadPathname;
  const Way way = WayTo(hive);
  if (way == Way::kBusy) return kBusy;
  if (way == Way::kPerson) {
    const bool write = access == Access::kWrite;
    int64_t key = 0;
    if (long rc = persons_hive::Open(CutAtNul(path), write, &key); rc != kSuccess) return rc;
    out->impl_ = std::make_unique<Impl>(Impl{nullptr, hive, key, write, true});
    return kSuccess;
  }
  return Guarded([&]() -> long {
    auto impl = std::make_unique<Impl>();
    if (access == Access::kRead) {
      if (long rc = KeptConnections::Instance().Get(hive, &impl->shared); rc != kSuccess) return rc;
    } else {
      impl->shared = std::make_shared<SharedConnection>();
    }
    SharedConnection& shared = *impl->shared;
    MutexLock lock(shared.mutex);
    Connection& conn = shared.conn;
    if (access == Access::kWrite) {
      if (long rc = OpenHive(hive, true, false, &conn); rc != kSuccess) return rc;
    }
    SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::DEFERRED);
    int64_t id = kRootId;
    if (HasSchema(conn)) {
      const std::optional<int64_t> found = FindPath(conn, names);
      if (!found) return kFileNotFound;
      id = *found;
    } else if (!names.empty()) {
      return kFileNotFound;
    }
    tx.commit();
    impl->hive = hive;
    impl->id = id;
    impl->writable = access == Access::kWrite;
    out->impl_ = std::move(impl);
    return kSuccess;
  });
}

long Key::Create(Hive hive, std::string_view path, Key* out) {
  out->Close();
  std::vector<std::string> names;
  if (!SplitPath(hive, path, &names)) return kBadPathname;
  const Way way = WayTo(hive);
  if (way == Way::kBusy) return kBusy;
  if (way == Way::kPerson) {
    int64_t key = 0;
    if (long rc = persons_hive::Create(CutAtNul(path), &key); rc != kSuccess) return rc;
    out->impl_ = std::make_unique<Impl>(Impl{nullptr, hive, key, true, true});
    return kSuccess;
  }
  return Guarded([&]() -> long {
    auto impl = std::make_unique<Impl>();
    impl->shared = std::make_shared<SharedConnection>();
    SharedConnection& shared = *impl->shared;
    MutexLock lock(shared.mutex);
    Connection& conn = shared.conn;
    if (long rc = OpenHive(hive, true, true, &conn); rc != kSuccess) return rc;
    SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::IMMEDIATE);
    ReadyToWrite(conn, true);
    const int64_t id = CreatePath(conn, names);
    tx.commit();
    impl->hive = hive;
    impl->id = id;
    impl->writable = true;
    out->impl_ = std::move(impl);
    return kSuccess;
  });
}

long Key::GetValue(std::string_view name, Value* out) const {
  if (!impl_) return kInvalidParameter;
  if (impl_->remote) return persons_hive::GetValue(impl_->id, impl_->writable, CutAtNul(name), out);
  if (impl_->GivenUp()) return kBusy;
  const std::string value_name(CutAtNul(name));
  return Guarded([&]() -> long {
    SharedConnection& shared = *impl_->shared;
    MutexLock lock(shared.mutex);
    Connection& conn = shared.conn;
    SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::DEFERRED);
    if (!HasSchema(conn)) return kFileNotFound;
    if (!KeyAlive(conn, impl_->id)) return kKeyDeleted;
    if (long rc = LoadValue(conn, impl_->id, value_name, out); rc != kSuccess) return rc;
    tx.commit();
    return kSuccess;
  });
}

long Key::QueryValue(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const {
  if (data != nullptr && size == nullptr) return kInvalidParameter;
  Value value;
  if (long rc = GetValue(name, &value); rc != kSuccess) return rc;
  if (type) *type = value.type;
  const auto needed = static_cast<uint32_t>(value.data.size());
  if (data == nullptr) {
    if (size) *size = needed;
    return kSuccess;
  }
  if (*size < needed) {
    *size = needed;
    return kMoreData;
  }
  if (needed > 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return kSuccess;
}

long Key::SetValue(std::string_view name, uint32_t type, const uint8_t* data, uint32_t size) {
  if (!impl_) return kInvalidParameter;
  if (!impl_->writable) return kAccessDenied;
  if (data == nullptr && size != 0) return kInvalidParameter;
  if (impl_->remote) return persons_hive::SetValue(impl_->id, CutAtNul(name), type, data, size);
  if (impl_->GivenUp()) return kBusy;
  const std::string value_name(CutAtNul(name));
  return Guarded([&]() -> long {
    SharedConnection& shared = *impl_->shared;
    MutexLock lock(shared.mutex);
    Connection& conn = shared.conn;
    SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::IMMEDIATE);
    ReadyToWrite(conn, true);
    if (!KeyAlive(conn, impl_->id)) return kKeyDeleted;
    PutValue(conn, impl_->id, value_name, type, data, size);
    tx.commit();
    return kSuccess;
  });
}

long Key::DeleteValue(std::string_view name) {
  if (!impl_) return kInvalidParameter;
  if (!impl_->writable) return kAccessDenied;
  if (impl_->remote) return persons_hive::DeleteValue(impl_->id, CutAtNul(name));
  if (impl_->GivenUp()) return kBusy;
  const std::string value_name(CutAtNul(name));
  return Guarded([&]() -> long {
    SharedConnection& shared = *impl_->shared;
    MutexLock lock(shared.mutex);
    Connection& conn = shared.conn;
    SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::IMMEDIATE);
    if (!ReadyToWrite(conn, false)) return kFileNotFound;
    if (!KeyAlive(conn, impl_->id)) return kKeyDeleted;
    const bool removed = RemoveValue(conn, impl_->id, value_name);
    tx.commit();
    return removed ? kSuccess : kFileNotFound;
  });
}

long Key::EnumKey(uint32_t index, std::string* name) const {
  if (!impl_) return kInvalidParameter;
  if (impl_->remote) return persons_hive::EnumKey(impl_->id, impl_->writable, index, name);
  if (impl_->GivenUp()) return kBusy;
  return Guarded([&]() -> long {
    return EnumRow(*impl_->shared, impl_->id, Query::kEnumKey, index, [&](Connection&, std::string found) {
      *name = std::move(found);
      return kSuccess;
    });
  });
}

long Key::EnumValue(uint32_t index, std::string* name, Value* value) const {
  if (!impl_) return kInvalidParameter;
  if (impl_->remote) return persons_hive::EnumValue(impl_->id, impl_->writable, index, name, value);
  if (impl_->GivenUp()) return kBusy;
  return Guarded([&]() -> long {
    return EnumRow(*impl_->shared, impl_->id, Query::kEnumValue, index, [&](Connection& conn, std::string found) {
      *name = std::move(found);
      return value ? LoadValue(conn, impl_->id, *name, value) : kSuccess;
    });
  });
}

long ReadValue(Hive hive, std::string_view path, std::string_view name, Value* out) {
  std::vector<std::string> names;
  if (!SplitPath(hive, path, &names)) return kBadPathname;
  const std::string value_name(CutAtNul(name));
  const Way way = WayTo(hive);
  if (way == Way::kBusy) return kBusy;
  if (way == Way::kPerson) return persons_hive::ReadValue(CutAtNul(path), value_name, out);
  return Guarded([&]() -> long {
    std::shared_ptr<SharedConnection> kept;
    if (long rc = KeptConnections::Instance().Get(hive, &kept); rc != kSuccess) return rc;
    SharedConnection& shared = *kept;
    MutexLock lock(shared.mutex);
    Connection& conn = shared.conn;
    SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::DEFERRED);
    if (!HasSchema(conn)) return kFileNotFound;
    const std::optional<int64_t> id = FindPath(conn, names);
    if (!id) return kFileNotFound;
    if (long rc = LoadValue(conn, *id, value_name, out); rc != kSuccess) return rc;
    tx.commit();
    return kSuccess;
  });
}

WriteBatch::WriteBatch(Hive hive) : hive_(hive) {}
WriteBatch::~WriteBatch() = default;

void WriteBatch::CreateKey(std::string_view path) {
  BatchWrite write;
  write.path = std::string(path);
  writes_.push_back(std::move(write));
}

void WriteBatch::SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  writes_.push_back(BatchWrite{.op = BatchWrite::Op::kSetValue,
                               .path = std::string(path),
                               .name = std::string(CutAtNul(name)),
                               .type = type,
                               .data = std::move(data)});
}

void WriteBatch::DeleteValue(std::string_view path, std::string_view name) {
  BatchWrite write;
  write.op = BatchWrite::Op::kDeleteValue;
  write.path = std::string(path);
  write.name = std::string(CutAtNul(name));
  writes_.push_back(std::move(write));
}

long WriteBatch::Commit() {
  std::vector<BatchWrite> writes = std::move(writes_);
  writes_.clear();
  if (writes.empty()) return kSuccess;
  // Checked before the hive is touched, as Key::Create does: a bad path creates no hive file.
  std::vector<std::vector<std::string>> paths;
  if (long rc = SplitBatch(hive_, writes, &paths); rc != kSuccess) return rc;
  const Way way = WayTo(hive_);
  if (way == Way::kBusy) return kBusy;
  if (way == Way::kPerson) {
    for (BatchWrite& write : writes) write.path = std::string(CutAtNul(write.path));
    return persons_hive::Commit(std::move(writes));
  }
  return CommitHere(hive_, writes, paths);
}

long DeleteKey(Hive hive, std::string_view path) {
  std::vector<std::string> names;
  if (!SplitPath(hive, path, &names)) return kBadPathname;
  if (names.empty() || (hive == Hive::kClassesRoot && names.size() == 2)) return kAccessDenied;
  const Way way = WayTo(hive);
  if (way == Way::kBusy) return kBusy;
  if (way == Way::kPerson) return persons_hive::DeleteKey(CutAtNul(path));
  return Guarded([&]() -> long {
    return WithWriter(hive, false, [&](Connection& conn) -> long {
      SQLite::Transaction tx(*conn.db, SQLite::TransactionBehavior::IMMEDIATE);
      if (!ReadyToWrite(conn, false)) return kFileNotFound;
      const std::optional<int64_t> found = FindPath(conn, names);
      if (!found) return kFileNotFound;
      const int64_t id = *found;
      {
        Use kids(conn, Query::kHasSubKey);
        kids->bind(1, id);
        if (kids->executeStep()) return kAccessDenied;
      }
      Use del_vals(conn, Query::kDeleteKeyValues);
      del_vals->bind(1, id);
      del_vals->exec();
      Use del_key(conn, Query::kDeleteKey);
      del_key->bind(1, id);
      del_key->exec();
      tx.commit();
      return kSuccess;
    });
  });
}

long Key::OnId(Hive hive, int64_t id, bool write, Key* out) {
  return Guarded([&]() -> long {
    auto impl = std::make_unique<Impl>();
    if (write) {
      impl->shared = std::make_shared<SharedConnection>();
      MutexLock lock(impl->shared->mutex);
      if (long rc = OpenHive(hive, true, false, &impl->shared->conn); rc != kSuccess) return rc;
    } else if (long rc = KeptConnections::Instance().Get(hive, &impl->shared); rc != kSuccess) {
      return rc;
    }
    impl->hive = hive;
    impl->id = id;
    impl->writable = write;
    out->impl_ = std::move(impl);
    return kSuccess;
  });
}

int64_t Key::id() const { return impl_ ? impl_->id : 0; }

}  // namespace platform::registry
