#include "platform/registry/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/logger.h"
#include "base/registry/registry_access.h"
#include "platform/person/person.h"
#include "tests/support/child_memory.h"
#include "tests/support/path_look_trap.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"

namespace {
namespace reg = platform::registry;
namespace fs = std::filesystem;
using base::Hive;

std::string IntegrityCheck(Hive hive) {
  SQLite::Database db(reg::HiveFile(hive).string(), SQLite::OPEN_READONLY);
  return db.execAndGet("PRAGMA integrity_check").getString();
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(RegistryStore, HiveFilesLiveInTheSandboxWithPrivateUserHive) {
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\X", "v", 1));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\X", "v", 1));
  const char* root = std::getenv("KESTRIM_SYSROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(reg::HiveFile(Hive::kCurrentUser), fs::path(root) / "home/.local/share/quorvix/registry/HKCU.db");
  EXPECT_EQ(reg::HiveFile(Hive::kLocalMachine), fs::path(root) / "var/lib/quorvix/registry/HKLM.db");
  struct stat st {};
  ASSERT_EQ(stat(reg::HiveFile(Hive::kCurrentUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(reg::HiveFile(Hive::kCurrentUser).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(reg::HiveFile(Hive::kLocalMachine).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0044u & ~umask(umask(0)));
}

TEST(RegistryStore, ResultNumbersTellFailuresApart) {
  reg::Key k;
  EXPECT_EQ(reg::Key::Open(Hive::kLocalMachine, "SOFTWARE", reg::Access::kRead, &k), reg::kFileNotFound);
  EXPECT_FALSE(fs::exists(reg::HiveFile(Hive::kLocalMachine)));  // reading creates nothing
  EXPECT_EQ(reg::Key::Create(Hive::kLocalMachine, "A\\\\B", &k), reg::kBadPathname);
  ASSERT_EQ(reg::Key::Create(Hive::kLocalMachine, "SOFTWARE\\K", &k), reg::kSuccess);
  reg::Value v;
  EXPECT_EQ(k.GetValue("none", &v), reg::kFileNotFound);
  std::string name;
  EXPECT_EQ(k.EnumKey(0, &name), reg::kNoMoreItems);
  EXPECT_EQ(reg::DeleteKey(Hive::kLocalMachine, "SOFTWARE\\Nope"), reg::kFileNotFound);
  EXPECT_EQ(reg::DeleteKey(Hive::kLocalMachine, ""), reg::kAccessDenied);

  // A handle opened for reading cannot write; a handle to a deleted key says so.
  reg::Key ro;
  ASSERT_EQ(reg::Key::Open(Hive::kLocalMachine, "SOFTWARE\\K", reg::Access::kRead, &ro), reg::kSuccess);
  const uint8_t byte = 1;
  EXPECT_EQ(ro.SetValue("v", reg::kRegBinary, &byte, 1), reg::kAccessDenied);
  ASSERT_EQ(reg::DeleteKey(Hive::kLocalMachine, "SOFTWARE\\K"), reg::kSuccess);
  EXPECT_EQ(k.SetValue("v", reg::kRegBinary, &byte, 1), reg::kKeyDeleted);

  // Win32-style sized query.
  ASSERT_EQ(reg::Key::Create(Hive::kLocalMachine, "SOFTWARE\\K", &k), reg::kSuccess);
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(k.SetValue("v", reg::kRegBinary, four, 4), reg::kSuccess);
  uint8_t buf[2];
  uint32_t type = 0, size = sizeof buf;
  EXPECT_EQ(k.QueryValue("v", &type, buf, &size), reg::kMoreData);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(k.QueryValue("v", &type, nullptr, &size), reg::kSuccess);
  EXPECT_EQ(type, reg::kRegBinary);
}

// A value read in one step answers as a handle opened for reading and asked for the value:
// with no hive file, with an empty one, and with keys and values in it.
TEST(RegistryStore, OneStepReadAnswersAsOpenThenGetValue) {
  struct Case {
    Hive hive;
    std::string path;
    std::string name;
  };
  const std::string nul_name("v\0x", 3);
  const std::vector<Case> cases = {
      {Hive::kLocalMachine, "", ""},
      {Hive::kLocalMachine, "", "top"},
      {Hive::kLocalMachine, "SOFTWARE\\K", "v"},
      {Hive::kLocalMachine, "software\\k\\", "V"},
      {Hive::kLocalMachine, "SOFTWARE\\K", nul_name},
      {Hive::kLocalMachine, "SOFTWARE\\K", "none"},
      {Hive::kLocalMachine, "SOFTWARE\\Nope", "v"},
      {Hive::kLocalMachine, "A\\\\B", "v"},
      {Hive::kClassesRoot, ".kx", ""},
      {Hive::kCurrentUser, "SOFTWARE\\K", "v"},
  };
  const auto check_all = [&](const char* stage) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stage) + " " + c.path + " / " + c.name);
      reg::Value expected;
      reg::Key k;
      long expected_rc = reg::Key::Open(c.hive, c.path, reg::Access::kRead, &k);
      if (expected_rc == reg::kSuccess) expected_rc = k.GetValue(c.name, &expected);
      reg::Value got;
      EXPECT_EQ(reg::ReadValue(c.hive, c.path, c.name, &got), expected_rc);
      EXPECT_EQ(got.type, expected.type);
      EXPECT_EQ(got.data, expected.data);
    }
  };
  check_all("no hive file");
  fs::create_directories(reg::HiveFile(Hive::kLocalMachine).parent_path());
  std::ofstream(reg::HiveFile(Hive::kLocalMachine)).close();
  check_all("empty hive file");
  reg::WriteBatch batch(Hive::kLocalMachine);
  batch.SetValue("", "top", reg::kRegSz, reg::StringData("t"));
  batch.SetValue("SOFTWARE\\K", "v", reg::kRegBinary, {1, 2, 3});
  batch.SetValue("SOFTWARE\\Classes\\.kx", "", reg::kRegSz, reg::StringData("kx"));
  ASSERT_EQ(batch.Commit(), reg::kSuccess);
  check_all("filled hive");
}

TEST(RegistryStore, FilePermissionsAreTheAccessRules) {
  // HKLM made by root (0644) is read but not written by another user; run that user as a
  // child when the tests run as root, else take the write bit away.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\K", "v", 7));
  const fs::path file = reg::HiveFile(Hive::kLocalMachine);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chmod(std::getenv("KESTRIM_SYSROOT"), 0755), 0);
  } else {
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  }
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    reg::Key k;
    if (reg::Key::Open(Hive::kLocalMachine, "SOFTWARE\\K", reg::Access::kWrite, &k) != reg::kAccessDenied) _exit(11);
    if (reg::Key::Create(Hive::kLocalMachine, "SOFTWARE\\K", &k) != reg::kAccessDenied) _exit(12);
    if (base::RegWriteQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\K", "v", 8)) _exit(13);
    if (base::RegLastWriteError() != reg::kAccessDenied) _exit(16);
    if (base::RegReadQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\K", "v", 0) != 7) _exit(14);
    if (reg::DeleteKey(Hive::kLocalMachine, "SOFTWARE\\K") != reg::kAccessDenied) _exit(15);
    _exit(0);
  }
  const int status = WaitChild(kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\K", "v", 0), 7u);
}

TEST(RegistryStore, LinkedHiveFileIsRefused) {
  const fs::path target = fs::path(std::getenv("KESTRIM_SYSROOT")) / "elsewhere.db";
  const fs::path file = reg::HiveFile(Hive::kCurrentUser);
  fs::create_directories(file.parent_path());
  fs::create_symlink(target, file);
  reg::Key k;
  EXPECT_EQ(reg::Key::Create(Hive::kCurrentUser, "SOFTWARE", &k), reg::kAccessDenied);
  EXPECT_FALSE(fs::exists(target));
}

// A value over the bound, which only a hand-edited hive holds, reads as missing and is never
// loaded: neither by its own read nor by reads of the other values of its key. SQLite's count
// of its own memory shows what a read pulled in.
TEST(RegistryStore, OversizedValueReadsAsMissingAndIsNeverLoaded) {
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim";
  for (const char* name : {"A", "Huge0", "M", "Version", "Z"}) {
    ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, name, name));
  }
  {
    SQLite::Database db(reg::HiveFile(Hive::kCurrentUser).string(), SQLite::OPEN_READWRITE);
    const int64_t id = db.execAndGet("SELECT id FROM keys WHERE name='Kestrim'").getInt64();
    const std::pair<const char*, std::string> planted[] = {
        {"Huge", "zeroblob(" + std::to_string(reg::kMaxValueBytes + 1) + ")"},
        {"Huge1", "zeroblob(" + std::to_string(reg::kMaxValueBytes + 1) + ")"},
        {"Text", "'text, not bytes'"},
    };
    for (const auto& [name, data] : planted) {
      db.exec("INSERT INTO vals(key, name, type, data) VALUES(" + std::to_string(id) + ", '" + name + "', 1, " + data +
              ")");
    }
    EXPECT_EQ(db.execAndGet("SELECT length(data) FROM vals WHERE name='Huge'").getInt64(), reg::kMaxValueBytes + 1);
  }
  base::GetAppLogger().Start("kestrim_install");
  sqlite3_memory_highwater(1);
  const sqlite3_int64 before = sqlite3_memory_used();
  reg::Value value;
  for (const char* name : {"Huge", "Huge1", "Text"}) {
    EXPECT_EQ(reg::ReadValue(Hive::kCurrentUser, key, name, &value), reg::kValueTooLarge) << name;
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, name, "absent"), "absent") << name;
  }
  for (const char* name : {"A", "Huge0", "M", "Version", "Z"}) {
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, name, ""), name);
  }
  reg::Key handle;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, key, reg::Access::kRead, &handle), reg::kSuccess);
  EXPECT_EQ(handle.GetValue("Huge", &value), reg::kValueTooLarge);
  std::string names;
  std::string name;
  for (uint32_t i = 0; i < 8; ++i) {
    const long rc = handle.EnumValue(i, &name, &value);
    names += name + (rc == reg::kSuccess ? "" : rc == reg::kValueTooLarge ? "!" : "?") + " ";
  }
  EXPECT_EQ(names, "A Huge! Huge0 Huge1! M Text! Version Z ");
  EXPECT_LT(sqlite3_memory_highwater(0) - before, reg::kMaxValueBytes / 4) << "a refused value was read";
  base::GetAppLogger().Stop();
  const std::string log = testing_support::ReadInstallLog();
  const std::string line = "registry value refused";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once";
}

// A write beside huge values compares names only: the values it does not touch are never
// loaded, so it costs what it costs beside small ones. Its memory is measured in a child: the
// rise of its peak resident memory, and SQLite's count of its own. Both layouts: the hive as the
// store makes it, and one whose values are a table without row ids (as hives were first made,
// or as the user may write one), which the first write moves over, leaving data over the bound
// behind unread.
TEST(RegistryStore, AWriteBesideHugeValuesLoadsNoneOfThem) {
  constexpr int64_t kHuge = 64 << 20;
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim";
  const fs::path file = reg::HiveFile(Hive::kCurrentUser);
  for (const bool earlier_layout : {false, true}) {
    SCOPED_TRACE(earlier_layout ? "values without row ids" : "values as the store makes them");
    fs::remove(file);
    if (earlier_layout) {
      fs::create_directories(file.parent_path());
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(
          "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER,"
          " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
          "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL,"
          " data BLOB NOT NULL, PRIMARY KEY(key, name)) WITHOUT ROWID;"
          "INSERT INTO keys(id, parent, name) VALUES(1, NULL, ''), (2, 1, 'SOFTWARE'), (3, 2, 'Quorvix'),"
          " (4, 3, 'Kestrim');");
      for (const char* name : {"A", "Version", "Z"}) {
        SQLite::Statement insert(db, "INSERT INTO vals(key, name, type, data) VALUES(4, ?, 1, ?)");
        const std::vector<uint8_t> data = reg::StringData(name);
        insert.bind(1, name);
        insert.bind(2, data.data(), static_cast<int>(data.size()));
        insert.exec();
      }
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      for (const char* name : {"A", "Version", "Z"}) {
        ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, name, name));
      }
    }
    {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
      const int64_t id = db.execAndGet("SELECT id FROM keys WHERE name='Kestrim'").getInt64();
      for (const char* name : {"Big", "Middle0", "Version0"}) {
        db.exec("INSERT INTO vals(key, name, type, data) VALUES(" + std::to_string(id) + ", '" + name + "', 3, zeroblob(" +
                std::to_string(kHuge) + "))");
      }
    }

    const auto measured = testing_support::MeasureInChild([&]() -> std::int64_t {
      sqlite3_memory_highwater(1);
      const sqlite3_int64 before = sqlite3_memory_used();
      bool ok = base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Version", "2.0");  // replaced
      ok = base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Middle", "m") && ok;    // new
      reg::Key handle;
      ok = reg::Key::Open(Hive::kCurrentUser, key, reg::Access::kWrite, &handle) == reg::kSuccess &&
           handle.DeleteValue("A") == reg::kSuccess && ok;
      reg::WriteBatch batch(Hive::kCurrentUser);
      batch.SetValue(key, "Big1", reg::kRegSz, reg::StringData("b"));
      batch.DeleteValue(key, "Z");
      ok = batch.Commit() == reg::kSuccess && ok;
      return ok ? sqlite3_memory_highwater(0) - before : -1;
    });
    ASSERT_TRUE(measured);
    EXPECT_GE(measured->result, 0) << "a write failed";
    EXPECT_LT(measured->result, kHuge / 4) << "SQLite loaded a value beside the written ones";
    if (measured->measured) {
      EXPECT_LT(measured->peak_growth_bytes, kHuge / 4) << "peak memory rose";
    }

    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Version", ""), "2.0");
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Middle", ""), "m");
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Big1", ""), "b");
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "A", "absent"), "absent");
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "Z", "absent"), "absent");
    reg::Value value;
    EXPECT_EQ(reg::ReadValue(Hive::kCurrentUser, key, "Big", &value),
              earlier_layout ? reg::kFileNotFound : reg::kValueTooLarge);
    EXPECT_EQ(IntegrityCheck(Hive::kCurrentUser), "ok");
  }
}

// A values table the user wrote without row ids may hold names that differ in case only under
// one key (the store's own never could). The first write moves it over all the same: a name
// keeps the value reads gave before, the first its scan meets (in key order, not the order
// written), and its twins are gone; a damaged value holds its name's place too.
TEST(RegistryStore, CaseTwinsOfAnEarlierLayoutKeepTheValueReadsGave) {
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim";
  const fs::path file = reg::HiveFile(Hive::kCurrentUser);
  const struct {
    const char* what;
    const char* columns;
    const char* read_a_before;  // what "a" read before
  } cases[] = {
      {"names compared without case, kept apart by case",
       "name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
       " PRIMARY KEY(key, name COLLATE BINARY)",
       "upper"},
      {"names compared with case", "name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name)",
       "lower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    fs::create_directories(file.parent_path());
    {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(
          "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER,"
          " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
          "CREATE TABLE vals(key INTEGER NOT NULL, " +
          std::string(c.columns) +
          ") WITHOUT ROWID;"
          "INSERT INTO keys(id, parent, name) VALUES(1, NULL, ''), (2, 1, 'SOFTWARE'), (3, 2, 'Quorvix'),"
          " (4, 3, 'Kestrim');"
          "INSERT INTO vals(key, name, type, data) VALUES(4, 'Big', 3, zeroblob(" +
          std::to_string(reg::kMaxValueBytes + 1) + "));");
      const std::pair<const char*, const char*> written[] = {{"a", "lower"}, {"A", "upper"}, {"big", "small"}};
      for (const auto& [name, text] : written) {
        SQLite::Statement insert(db, "INSERT INTO vals(key, name, type, data) VALUES(4, ?, 1, ?)");
        const std::vector<uint8_t> data = reg::StringData(text);
        insert.bind(1, name);
        insert.bind(2, data.data(), static_cast<int>(data.size()));
        insert.exec();
      }
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    reg::Value value;
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "A", ""), "upper");
    EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, "a", ""), c.read_a_before);
    EXPECT_EQ(reg::ReadValue(Hive::kCurrentUser, key, "Big", &value), reg::kValueTooLarge);

    ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, key, "Version", "2.0"));
    for (const char* name : {"A", "a"}) {
      EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, key, name, ""), "upper") << name;
    }
    for (const char* name : {"Big", "big"}) {
      EXPECT_EQ(reg::ReadValue(Hive::kCurrentUser, key, name, &value), reg::kFileNotFound) << name;
    }
    reg::Key handle;
    ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, key, reg::Access::kRead, &handle), reg::kSuccess);
    std::string names;
    std::string name;
    for (uint32_t i = 0; handle.EnumValue(i, &name, nullptr) == reg::kSuccess; ++i) names += name + " ";
    EXPECT_EQ(names, "A Version ");
    EXPECT_EQ(IntegrityCheck(Hive::kCurrentUser), "ok");
  }
}

// Another process that holds the user's hive locked for ever costs one busy time-out: after it
// the hive is busy for the run, at once, also once the lock is gone. Root's own hive is waited
// for at each use: a lock held past one time-out fails that use only.
TEST(RegistryStore, OnlyTheUserHiveIsGivenUpAfterOneTimeOut) {
  for (const Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    ASSERT_TRUE(base::RegWriteQwordAsUser(hive, "SOFTWARE\\K", "v", 1));
  }
  const auto write = [](Hive hive) {
    reg::WriteBatch batch(hive);
    batch.SetValue("SOFTWARE\\K", "v", reg::kRegQword, {2, 0, 0, 0, 0, 0, 0, 0});
    return batch.Commit();
  };
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    for (const Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
      const int fd = open(reg::HiveFile(hive).c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
    }
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  // Both wait their time-out, side by side.
  long user_rc = reg::kSuccess;
  std::thread user([&] { user_rc = write(Hive::kCurrentUser); });
  EXPECT_EQ(write(Hive::kLocalMachine), reg::kBusy);
  user.join();
  EXPECT_EQ(user_rc, reg::kBusy);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(write(Hive::kCurrentUser), reg::kBusy);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\K", "v", 7), 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "waited again";
  kill(holder, SIGKILL);
  WaitChild(holder);
  EXPECT_EQ(write(Hive::kCurrentUser), reg::kBusy);
  EXPECT_EQ(write(Hive::kLocalMachine), reg::kSuccess);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\K", "v", 7), 2u);
}

// The person's home in the sandbox.
fs::path PersonsHome() { return fs::path(std::getenv("KESTRIM_SYSROOT")) / "home"; }

// Root with the person's process running: every HKCU operation is served there, in the person's
// own hive file, and root's side never looks at a path (that look, on a home the person serves,
// would be answered by the person's server). HKLM stays root's own. The child dies at any look by
// path once its person's process runs.
TEST(RegistryStore, UserHiveIsReachedOnlyThroughThePersonsProcess) {
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Old", "v", 5));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\M", "v", 1));
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (!testing_support::StartTestPersonsProcess()) _exit(9);
    if (!testing_support::DieAtALookByPath({PersonsHome()})) _exit(10);
    if (base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Old", "v", 0) != 5) _exit(11);
    if (!base::RegWriteStringAsUser(Hive::kCurrentUser, "SOFTWARE\\K\\Sub", "s", "text")) _exit(12);
    reg::Key k;
    if (reg::Key::Create(Hive::kCurrentUser, "SOFTWARE\\K", &k) != reg::kSuccess) _exit(13);
    const uint8_t four[4] = {1, 2, 3, 4};
    if (k.SetValue("b", reg::kRegBinary, four, 4) != reg::kSuccess) _exit(14);
    uint8_t buf[2];
    uint32_t type = 0, size = sizeof buf;
    if (k.QueryValue("B", &type, buf, &size) != reg::kMoreData || size != 4) _exit(15);
    std::string name;
    reg::Value value;
    if (k.EnumKey(0, &name) != reg::kSuccess || name != "Sub" || k.EnumKey(1, &name) != reg::kNoMoreItems) _exit(16);
    if (k.EnumValue(0, &name, &value) != reg::kSuccess || name != "b" || value.data.size() != 4) _exit(17);
    reg::Key ro;
    if (reg::Key::Open(Hive::kCurrentUser, "software\\k", reg::Access::kRead, &ro) != reg::kSuccess) _exit(18);
    if (ro.SetValue("b", reg::kRegBinary, four, 4) != reg::kAccessDenied) _exit(18);
    if (reg::DeleteKey(Hive::kCurrentUser, "SOFTWARE\\K") != reg::kAccessDenied) _exit(19);
    if (!base::RegDeleteKeyTreeAsUser(Hive::kCurrentUser, "SOFTWARE\\K\\Sub")) _exit(19);
    if (k.EnumKey(0, &name) != reg::kNoMoreItems || k.DeleteValue("nope") != reg::kFileNotFound) _exit(20);
    if (reg::Key::Create(Hive::kCurrentUser, "A\\\\B", &k) != reg::kBadPathname) _exit(21);
    if (reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\Nope", reg::Access::kRead, &k) != reg::kFileNotFound) _exit(21);
    reg::WriteBatch batch(Hive::kCurrentUser);
    batch.SetValue("SOFTWARE\\Batch", "q", reg::kRegQword, {7, 0, 0, 0, 0, 0, 0, 0});
    batch.DeleteValue("SOFTWARE\\Old", "v");
    if (batch.Commit() != reg::kSuccess) _exit(22);
    _exit(0);
  }
  const int status = WaitChild(kid);
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "root looked at a path";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 10 no filter, 11.. the step that failed";
  // What root wrote is in the person's hive file.
  SQLite::Database db(reg::HiveFile(Hive::kCurrentUser).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM vals v JOIN keys k ON v.key = k.id WHERE k.name = 'K' AND v.name = 'b'")
                .getInt(),
            1);
  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, "SOFTWARE\\K\\Sub", "s", "gone"), "gone");
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Batch", "q", 0), 7u);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Old", "v", 0), 0u);
}

// Without the person's process (none could start, or it was ended) every HKCU call answers
// kBusy at once, as a hive the person keeps locked: nothing is looked at and nothing made.
TEST(RegistryStore, UserHiveWithoutThePersonsProcessIsBusy) {
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\K", "v", 1));
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "ended" : "never started");
    const pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      std::string failure;
      platform::person::SetProgramForTest(started ? testing_support::BinPath("kestrim-test-person")
                                                  : testing_support::SandboxRootOfTest() / "missing");
      if (platform::person::Start(&failure) != started) _exit(9);
      if (started) platform::person::End(std::chrono::milliseconds(1000));
      if (platform::person::RouteToPersonsSpace() != platform::person::Route::kUnavailable) _exit(9);
      if (!testing_support::DieAtALookByPath({PersonsHome()})) _exit(10);
      reg::Key k;
      if (reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\K", reg::Access::kRead, &k) != reg::kBusy) _exit(11);
      reg::Value v;
      if (reg::ReadValue(Hive::kCurrentUser, "SOFTWARE\\K", "v", &v) != reg::kBusy) _exit(12);
      if (reg::Key::Create(Hive::kCurrentUser, "SOFTWARE\\New", &k) != reg::kBusy) _exit(13);
      reg::WriteBatch batch(Hive::kCurrentUser);
      batch.SetValue("SOFTWARE\\K", "v", reg::kRegQword, {2, 0, 0, 0, 0, 0, 0, 0});
      if (batch.Commit() != reg::kBusy) _exit(14);
      if (reg::DeleteKey(Hive::kCurrentUser, "SOFTWARE\\K") != reg::kBusy) _exit(15);
      if (base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\K", "v", 7) != 7) _exit(16);
      _exit(0);
    }
    const int status = WaitChild(kid);
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "a path was looked at";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not kBusy: 11 Open, 12 ReadValue, 13 Create, 14 Commit, 15 DeleteKey,"
                                         " 16 read; 9 route; 10 no filter";
  }
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\K", "v", 7), 1u);
  reg::Key k;
  EXPECT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\New", reg::Access::kRead, &k), reg::kFileNotFound);
}

TEST(RegistryStore, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerChild = 120;
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      bool ok = true;
      for (int i = 0; i < kPerChild; ++i) {
        // Both children create the same keys and write distinct values in them.
        const std::string key = "SOFTWARE\\Race\\k" + std::to_string(i % 10);
        ok &= base::RegWriteQwordAsUser(Hive::kCurrentUser, key, "c" + std::to_string(c) + "_" + std::to_string(i),
                                        static_cast<uint64_t>(i));
      }
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    const int status = WaitChild(kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerChild; ++i) {
      const std::string key = "SOFTWARE\\Race\\k" + std::to_string(i % 10);
      EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, key,
                                         "c" + std::to_string(c) + "_" + std::to_string(i), 9999),
                static_cast<uint64_t>(i));
    }
  }
  reg::Key race;
  ASSERT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\Race", reg::Access::kRead, &race), reg::kSuccess);
  std::string name;
  EXPECT_EQ(race.EnumKey(9, &name), reg::kSuccess);
  EXPECT_EQ(race.EnumKey(10, &name), reg::kNoMoreItems);
  EXPECT_EQ(IntegrityCheck(Hive::kCurrentUser), "ok");
}

TEST(RegistryStore, WriterKilledMidTransactionLeavesThePreviousState) {
  ASSERT_TRUE(base::RegWriteStringAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "Version", "1.2.3.4"));
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "ChannelId", 5));
  const fs::path file = reg::HiveFile(Hive::kCurrentUser);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // Wipe every table and write a large blob inside one open transaction, with a cache so
    // small that changed pages reach the file before the commit.
    close(ready[0]);
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA cache_size=8");
    db.exec("BEGIN IMMEDIATE");
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
    std::vector<std::string> names;
    while (tables.executeStep()) names.push_back(tables.getColumn(0).getString());
    for (const auto& t : names) db.exec("DELETE FROM " + t);
    db.exec("CREATE TABLE junk(b BLOB)");
    for (int i = 0; i < 64; ++i) db.exec("INSERT INTO junk VALUES(zeroblob(65536))");
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_TRUE(fs::exists(file.string() + "-journal"));
  kill(kid, SIGKILL);
  const int status = WaitChild(kid);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(base::RegReadStringAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "Version", ""), "1.2.3.4");
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "ChannelId", 0), 5u);
  EXPECT_EQ(IntegrityCheck(Hive::kCurrentUser), "ok");
  EXPECT_TRUE(base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "ChannelId", 6));
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Quorvix\\Kestrim", "ChannelId", 0), 6u);
}

TEST(RegistryStore, WriterKilledAtAnyMomentKeepsTheStoreConsistent) {
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    for (uint64_t i = 1;; ++i) {
      base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Loop\\k" + std::to_string(i % 7), "n", i);
      base::RegWriteQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Loop", "last", i);
      if (i % 5 == 0) base::RegDeleteKeyTreeAsUser(Hive::kCurrentUser, "SOFTWARE\\Loop\\k" + std::to_string(i % 7));
    }
  }
  // Let it run until the store exists and has taken some writes.
  testing_support::WaitUntil([] { return base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Loop", "last", 0) >= 20; });
  kill(kid, SIGKILL);
  WaitChild(kid);
  const uint64_t last = base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Loop", "last", 0);
  EXPECT_GE(last, 20u);
  EXPECT_EQ(IntegrityCheck(Hive::kCurrentUser), "ok");
  EXPECT_TRUE(base::RegDeleteKeyTreeAsUser(Hive::kCurrentUser, "SOFTWARE\\Loop"));
}

TEST(RegistryStore, BatchIsStoredWholeOrNotAtAll) {
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\B", "a", 1));
  const auto number = [](uint8_t n) { return std::vector<uint8_t>{n, 0, 0, 0, 0, 0, 0, 0}; };

  // A write that fails half-way through takes back the ones before it, keys made included.
  reg::WriteBatch failing(Hive::kLocalMachine);
  failing.SetValue("SOFTWARE\\B", "a", reg::kRegQword, number(2));
  failing.SetValue("SOFTWARE\\B\\New", "b", reg::kRegQword, number(2));
  failing.SetValue("SOFTWARE\\\\Bad", "c", reg::kRegQword, number(2));
  EXPECT_EQ(failing.Commit(), reg::kBadPathname);
  EXPECT_TRUE(failing.empty());
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\B", "a", 0), 1u);
  reg::Key k;
  EXPECT_EQ(reg::Key::Open(Hive::kLocalMachine, "SOFTWARE\\B\\New", reg::Access::kRead, &k), reg::kFileNotFound);

  // Committed, every value is there for the next reader, in the order written.
  reg::WriteBatch batch(Hive::kClassesRoot);
  batch.SetValue("s", "v", reg::kRegQword, number(3));
  batch.CreateKey("s\\shell\\open");
  batch.SetValue("s", "V", reg::kRegQword, number(4));
  ASSERT_EQ(batch.Commit(), reg::kSuccess);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\Classes\\s", "v", 0), 4u);
  EXPECT_EQ(reg::Key::Open(Hive::kClassesRoot, "s\\shell\\open", reg::Access::kRead, &k), reg::kSuccess);

  // A delete in a batch: a missing key or value is no failure and no key is made for it.
  reg::WriteBatch deletes(Hive::kClassesRoot);
  deletes.DeleteValue("s", "V");
  deletes.DeleteValue("s", "none");
  deletes.DeleteValue("gone", "x");
  ASSERT_EQ(deletes.Commit(), reg::kSuccess);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, "SOFTWARE\\Classes\\s", "v", 0), 0u);
  EXPECT_EQ(reg::Key::Open(Hive::kClassesRoot, "gone", reg::Access::kRead, &k), reg::kFileNotFound);
}

TEST(RegistryStore, BatchWriterKilledAtAnyMomentLeavesWholeBatches) {
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    for (uint64_t i = 1;; ++i) {
      base::RegWriteBatch batch(Hive::kCurrentUser);
      for (int v = 0; v < 4; ++v) batch.WriteQword("SOFTWARE\\Batch\\k" + std::to_string(v), "n", i);
      batch.WriteQword("SOFTWARE\\Batch\\g" + std::to_string(i), "n", i);
      if (!batch.Commit()) _exit(1);
    }
  }
  testing_support::WaitUntil([] { return base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Batch\\k3", "n", 0) >= 20; });
  kill(kid, SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(WaitChild(kid)));
  const uint64_t last = base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Batch\\k0", "n", 0);
  EXPECT_GE(last, 20u);
  for (int v = 1; v < 4; ++v) {
    EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Batch\\k" + std::to_string(v), "n", 0), last);
  }
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kCurrentUser, "SOFTWARE\\Batch\\g" + std::to_string(last), "n", 0), last);
  reg::Key next;
  EXPECT_EQ(reg::Key::Open(Hive::kCurrentUser, "SOFTWARE\\Batch\\g" + std::to_string(last + 1), reg::Access::kRead,
                           &next),
            reg::kFileNotFound);
  EXPECT_EQ(IntegrityCheck(Hive::kCurrentUser), "ok");
}

}  // namespace

namespace {

TEST(RegistryStore, ThreadsOfOneProcessWriteAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!base::RegWriteStringAsUser(Hive::kLocalMachine, "SOFTWARE\\Threads", name, name)) ++failures;
        if (base::RegReadStringAsUser(Hive::kLocalMachine, "SOFTWARE\\Threads", name, "") != name) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(Hive::kLocalMachine, "SOFTWARE\\Threads", reg::Access::kRead, &k), reg::kSuccess);
  std::string name;
  EXPECT_EQ(k.EnumValue(kThreads * kPerThread - 1, &name, nullptr), reg::kSuccess);
  EXPECT_EQ(k.EnumValue(kThreads * kPerThread, &name, nullptr), reg::kNoMoreItems);
}

}  // namespace

namespace {

// Reads go through one connection per hive kept for the run; each must see what was written
// since, whoever wrote it.
TEST(RegistryStore, ReadsSeeEveryWriteMadeBeforeThem) {
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim";
  const auto read = [&] { return base::RegReadQwordAsUser(Hive::kLocalMachine, key, "n", 0); };
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 1));
  ASSERT_EQ(read(), 1u);
  reg::Key held;
  ASSERT_EQ(reg::Key::Open(Hive::kLocalMachine, key, reg::Access::kRead, &held), reg::kSuccess);
  const auto held_value = [&] {
    uint64_t n = 0;
    uint32_t size = sizeof n;
    return held.QueryValue("n", nullptr, reinterpret_cast<uint8_t*>(&n), &size) == reg::kSuccess ? n : 0;
  };

  // A write of this process, and the same key written by another process.
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 2));
  EXPECT_EQ(read(), 2u);
  EXPECT_EQ(held_value(), 2u);
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) _exit(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 3) && read() == 3 ? 0 : 1);
  const int status = WaitChild(kid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(), 3u);
  EXPECT_EQ(held_value(), 3u);

  // A plain SQLite connection changing the file underneath.
  {
    SQLite::Database db(reg::HiveFile(Hive::kLocalMachine).string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE vals SET data=x'0400000000000000' WHERE name='n'");
  }
  EXPECT_EQ(read(), 4u);

  // The hive file replaced by another one (removed, then made anew by the next write).
  fs::remove(reg::HiveFile(Hive::kLocalMachine));
  EXPECT_EQ(read(), 0u);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 5));
  EXPECT_EQ(read(), 5u);
  const fs::path file = reg::HiveFile(Hive::kLocalMachine);
  const fs::path copy = file.string() + ".copy";
  fs::copy_file(file, copy);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 6));
  EXPECT_EQ(read(), 6u);
  fs::rename(copy, file);
  EXPECT_EQ(read(), 5u);
}

// Handles and the kept connection that saw the tables, with their statements prepared, answer
// as an empty hive when the file is emptied in place (the same file, so no connection is
// opened afresh).
TEST(RegistryStore, FileEmptiedInPlaceAnswersAsAnEmptyHive) {
  const std::string key = "SOFTWARE\\Quorvix\\Kestrim";
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 1));
  reg::Key reader;
  reg::Key writer;
  ASSERT_EQ(reg::Key::Open(Hive::kLocalMachine, key, reg::Access::kRead, &reader), reg::kSuccess);
  ASSERT_EQ(reg::Key::Create(Hive::kLocalMachine, key, &writer), reg::kSuccess);
  reg::Value value;
  ASSERT_EQ(reg::ReadValue(Hive::kLocalMachine, key, "n", &value), reg::kSuccess);
  ASSERT_EQ(reader.GetValue("n", &value), reg::kSuccess);
  std::string name;
  ASSERT_EQ(reader.EnumValue(0, &name, &value), reg::kSuccess);

  std::ofstream(reg::HiveFile(Hive::kLocalMachine), std::ios::trunc).close();
  EXPECT_EQ(reg::ReadValue(Hive::kLocalMachine, key, "n", &value), reg::kFileNotFound);
  reg::Key again;
  EXPECT_EQ(reg::Key::Open(Hive::kLocalMachine, key, reg::Access::kRead, &again), reg::kFileNotFound);
  EXPECT_EQ(reg::Key::Open(Hive::kLocalMachine, "", reg::Access::kRead, &again), reg::kSuccess);
  EXPECT_EQ(reader.GetValue("n", &value), reg::kFileNotFound);
  EXPECT_EQ(reader.EnumValue(0, &name, &value), reg::kNoMoreItems);
  const uint8_t byte = 1;
  EXPECT_EQ(writer.DeleteValue("n"), reg::kFileNotFound);
  // Makes the tables again, finds the key gone with the old ones, and so keeps nothing.
  EXPECT_EQ(writer.SetValue("n", reg::kRegBinary, &byte, 1), reg::kKeyDeleted);
  EXPECT_EQ(writer.DeleteValue("n"), reg::kFileNotFound);
  EXPECT_EQ(reg::ReadValue(Hive::kLocalMachine, key, "n", &value), reg::kFileNotFound);
}

// Readers on several threads share the kept connection, through handles of their own and one
// handle they share, while a writer commits to the same hive and the file's permissions change
// under them (each change makes the next handle open the file afresh). A reader never sees the
// counter go back, and the last write is seen by all.
TEST(RegistryStore, ThreadsShareTheKeptConnectionWhileOthersWrite) {
  constexpr int kWrites = 40;
  constexpr int kReaders = 4;
  constexpr int kReads = 150;
  constexpr uint64_t kMissing = UINT64_MAX;
  const std::string key = "SOFTWARE\\Shared";
  const fs::path file = reg::HiveFile(Hive::kLocalMachine);
  ASSERT_TRUE(base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", 0));
  reg::Key shared;
  ASSERT_EQ(reg::Key::Open(Hive::kLocalMachine, key, reg::Access::kRead, &shared), reg::kSuccess);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint64_t i = 1; i <= kWrites; ++i) {
      if (!base::RegWriteQwordAsUser(Hive::kLocalMachine, key, "n", i)) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (chmod(file.c_str(), i % 2 == 0 ? 0600 : 0644) != 0) ++failures;
    }
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      uint64_t last_own = 0;
      uint64_t last_shared = 0;
      for (int i = 0; i < kReads; ++i) {
        const uint64_t own = base::RegReadQwordAsUser(Hive::kLocalMachine, key, "n", kMissing);
        uint64_t seen = kMissing;
        uint32_t size = sizeof seen;
        if (shared.QueryValue("n", nullptr, reinterpret_cast<uint8_t*>(&seen), &size) != reg::kSuccess) {
          seen = kMissing;
        }
        if (own == kMissing || own < last_own || seen == kMissing || seen < last_shared) ++failures;
        last_own = own;
        last_shared = seen;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(base::RegReadQwordAsUser(Hive::kLocalMachine, key, "n", kMissing), uint64_t{kWrites});
}

}  // namespace
