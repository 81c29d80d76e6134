// The shared file pieces of platform/: lock files, the atomic replace, folder makers, SQLite
// files of the user's and the text helpers.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file/create_folders.h"
#include "platform/file/lock_file.h"
#include "platform/file/replace_file.h"
#include "platform/file/untrusted_sqlite.h"
#include "platform/file/user_space.h"
#include "platform/text/lines.h"
#include "tests/support/lock_holder.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;
using platform::LockProbe;
using platform::LockType;

fs::path Root() { return testing_support::SandboxRootOfTest(); }

using testing_support::ReadText;

// Two opens of one file are two holders, also inside one process.
TEST(LockFile, ExclusiveSharedDowngradeAndProbe) {
  const fs::path path = Root() / "lock";
  const platform::UniqueFd first = platform::OpenLockFile(path, O_RDWR, true);
  const platform::UniqueFd second = platform::OpenLockFile(path, O_RDWR, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(platform::ProbeLockFile(second.get()), LockProbe::kFree);
  ASSERT_TRUE(platform::TryLockFile(first.get(), LockType::kExclusive));
  EXPECT_EQ(platform::ProbeLockFile(second.get()), LockProbe::kHeld);
  EXPECT_FALSE(platform::TryLockFile(second.get(), LockType::kShared));
  EXPECT_TRUE(platform::LockedElsewhere(errno));
  ASSERT_TRUE(platform::TryLockFile(first.get(), LockType::kShared)) << "a downgrade never conflicts";
  EXPECT_TRUE(platform::TryLockFile(second.get(), LockType::kShared));
  EXPECT_FALSE(platform::TryLockFile(second.get(), LockType::kExclusive));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::ProbeLockFile(first.get()), LockProbe::kHeld);
}

TEST(LockFile, OnlyRegularFilesAndNoLinks) {
  fs::create_directories(Root() / "dir");
  fs::create_symlink(Root() / "target", Root() / "link");
  EXPECT_FALSE(platform::OpenLockFile(Root() / "dir", O_RDONLY, false));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(platform::OpenLockFile(Root() / "link", O_RDWR, true));
  EXPECT_FALSE(fs::exists(Root() / "target"));
}

TEST(ReplaceFile, ReplacesAPlantedLinkAndSetsTheMode) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder);
  std::ofstream(Root() / "victim") << "keep";
  fs::create_symlink(Root() / "victim", folder / "file");
  const mode_t old_mask = umask(077);
  EXPECT_EQ(platform::ReplaceFile(folder / "file", "new", 0644), 0);
  umask(old_mask);
  EXPECT_EQ(ReadText(Root() / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "file"));
  EXPECT_EQ(ReadText(folder / "file"), "new");
  struct stat st {};
  ASSERT_EQ(stat((folder / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no fresh file left";
}

TEST(ReplaceFile, FailureLeavesTheTargetAndNoLeftovers) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder / "target");  // a folder cannot be replaced by a file
  std::ofstream(folder / "target/inside") << "x";
  EXPECT_NE(platform::ReplaceFile(folder / "target", "new", 0644), 0);
  EXPECT_TRUE(fs::is_directory(folder / "target"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::ReplaceFile(Root() / "missing/file", "new", 0644), ENOENT);
  EXPECT_EQ(platform::ReplaceFileAt(AT_FDCWD, "a/b", "new", {}), EINVAL);
}

// Written in steps: the target keeps its old content until the commit, and a discarded one
// leaves nothing behind.
TEST(ReplaceFile, PendingFileInStepsCommitsOrLeavesNoTrace) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder);
  std::ofstream(folder / "target") << "old";
  {
    platform::PendingFile file;
    ASSERT_EQ(file.Open(folder / "target", {}), 0);
    ASSERT_TRUE(platform::WriteAll(file.fd(), "half"));
    EXPECT_EQ(ReadText(folder / "target"), "old");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  platform::PendingFile file;
  ASSERT_EQ(file.Open(folder / "target", {}), 0);
  ASSERT_TRUE(platform::WriteAll(file.fd(), "new ") && platform::WriteAll(file.fd(), "content"));
  EXPECT_EQ(file.Commit(), 0);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(ReadText(folder / "target"), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(file.Commit(), EBADF);
}

// A process killed between making its fresh file and renaming it leaves that file behind; the
// next good replacement of the same target removes it, and nothing a running process is writing.
TEST(ReplaceFile, LeftoversOfKilledWritersGoWithTheNextReplacement) {
  const fs::path folder = Root() / "folder";
  fs::create_directories(folder);
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string hex = "0123456789abcdef";
  const std::string killed = ".target." + std::to_string(dead) + "." + hex + ".tmp";
  const std::string running = ".target." + std::to_string(getppid()) + "." + hex + ".tmp";
  const std::string other_target = ".other." + std::to_string(dead) + "." + hex + ".tmp";
  const std::string not_ours = ".target.notapid.tmp";
  for (const std::string& name : {killed, running, other_target, not_ours}) std::ofstream(folder / name) << "x";

  EXPECT_EQ(platform::ReplaceFile(folder / "target", "new", 0644), 0);
  EXPECT_EQ(ReadText(folder / "target"), "new");
  EXPECT_FALSE(fs::exists(folder / killed));
  for (const std::string& name : {running, other_target, not_ours}) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

TEST(MachineFolders, ExactModeWhateverTheUmask) {
  const mode_t old_mask = umask(077);
  const bool made = platform::CreateMachineFolders(Root() / "run/global/ipc", 0755);
  umask(old_mask);
  ASSERT_TRUE(made);
  for (const char* folder : {"run", "run/global", "run/global/ipc"}) {
    struct stat st {};
    ASSERT_EQ(stat((Root() / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  std::ofstream(Root() / "file") << "x";
  EXPECT_FALSE(platform::CreateMachineFolders(Root() / "file", 0755));
  EXPECT_FALSE(platform::CreateMachineFolders(Root() / "file/below", 0755));
}

TEST(UserSpaceFile, LinksBelowTheSpaceAreNotFollowed) {
  const fs::path space = Root() / "home";
  fs::create_directories(space / "real");
  fs::create_directories(Root() / "elsewhere");
  std::ofstream(space / "real/file") << "mine";
  std::ofstream(Root() / "elsewhere/file") << "not mine";
  fs::create_directory_symlink(Root() / "elsewhere", space / "linked");
  EXPECT_TRUE(platform::OpenUserSpaceFile(space / "real/file", O_RDONLY));
  EXPECT_FALSE(platform::OpenUserSpaceFile(space / "linked/file", O_RDONLY));
  EXPECT_TRUE(platform::OpenUserSpaceFile(Root() / "elsewhere/file", O_RDONLY)) << "outside: trusted";
}

// Runs `body` in a child that a stall or a signal ends: its exit code, or -signal.
int InChild(const std::function<int()>& body) {
  const pid_t kid = fork();
  if (kid == 0) {
    ::alarm(30);  // a stalled open ends the child here, not the test run
    _exit(body());
  }
  int status = 0;
  if (kid < 0 || waitpid(kid, &status, 0) != kid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A FIFO the user made under the name of a journal or WAL file: opening it for reading would wait
// for a writer for ever. It is no regular file, so the open fails at once and the file reads as
// damaged.
TEST(UntrustedSqlite, FifoAtAJournalOrWalNameBlocksNothing) {
  const fs::path folder = Root() / "home/data";
  fs::create_directories(folder);
  using Open = std::function<std::unique_ptr<SQLite::Database>(const fs::path&)>;
  const Open read_only = [](const fs::path& file) {
    return platform::OpenUntrustedSqlite(file, SQLite::OPEN_READONLY, 1000);
  };
  const Open read_write = [](const fs::path& file) {
    return platform::OpenUntrustedSqlite(file, SQLite::OPEN_READWRITE, 1000);
  };
  const Open create = [](const fs::path& file) {
    return platform::OpenUntrustedSqlite(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 1000);
  };
  const Open wal = [](const fs::path& file) { return platform::OpenUntrustedWalSqlite(file, 1000); };
  const struct {
    const char* suffix;
    Open make;
    std::vector<Open> opens;
  } cases[] = {
      {"-journal", create, {read_only, read_write}},
      {"-wal", wal, {wal}},
  };
  for (const auto& c : cases) {
    const fs::path file = folder / (std::string("t") + c.suffix + ".db");
    {
      const auto db = c.make(file);
      db->exec("CREATE TABLE t(v); INSERT INTO t VALUES(1); PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string planted = file.string() + c.suffix;
    fs::remove(planted);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    for (const Open& open : c.opens) {
      const int result = InChild([&] {
        try {
          return open(file)->execAndGet("SELECT v FROM t").getInt() == 1 ? 1 : 2;
        } catch (const SQLite::Exception&) {
          return 0;
        }
      });
      EXPECT_EQ(result, 0) << planted;
    }
    EXPECT_EQ(fs::symlink_status(planted).type(), fs::file_type::fifo);
  }
}

// No "-shm" file is ever mapped: a WAL file is used with its index in the connection's memory
// (the user may shrink or rewrite a "-shm" file at any time), and any other connection to it
// fails as to a damaged file.
TEST(UntrustedSqlite, WalIndexStaysInTheConnection) {
  const fs::path file = Root() / "home/data/wal.db";
  fs::create_directories(file.parent_path());
  {
    const auto db = platform::OpenUntrustedWalSqlite(file, 1000);
    db->exec("CREATE TABLE t(v); INSERT INTO t VALUES(1)");
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  }
  std::ofstream(file.string() + "-shm", std::ios::binary) << std::string(40000, '\xff');
  EXPECT_EQ(platform::OpenUntrustedWalSqlite(file, 1000)->execAndGet("SELECT v FROM t").getInt(), 1);
  try {
    platform::OpenUntrustedSqlite(file, SQLite::OPEN_READWRITE, 1000)->execAndGet("SELECT v FROM t");
    ADD_FAILURE() << "a WAL file read through shared memory";
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_CANTOPEN) << e.what();
  }
}

// Files whose time-out ran out, as the notice told them.
std::vector<std::string> g_noticed;
void NoteUnavailable(const std::string& file, int) { g_noticed.push_back(file); }

// Milliseconds a read of `file` took before it failed busy; -1 when it did not fail busy.
long BusyReadMs(const std::function<std::unique_ptr<SQLite::Database>()>& open) {
  const auto start = std::chrono::steady_clock::now();
  try {
    open()->execAndGet("SELECT count(*) FROM sqlite_master");
    return -1;
  } catch (const SQLite::Exception& e) {
    if ((e.getErrorCode() & 0xff) != SQLITE_BUSY) return -1;
  }
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A lock another process holds on a user's file for ever costs one busy time-out in the run:
// after it the file is unavailable, and every later use, on a new connection or one opened
// before, fails at once. Each file has its own wait, and the
// notice tells of each once.
TEST(UntrustedSqlite, ALockHeldForEverCostsOneWaitPerFile) {
  constexpr int kTimeoutMs = 600;
  const fs::path folder = Root() / "home/data";
  fs::create_directories(folder);
  const fs::path rollback = folder / "hive.db";
  const fs::path wal = folder / "events.db";
  const fs::path free = folder / "free.db";
  for (const fs::path& file : {rollback, free}) {
    platform::OpenUntrustedSqlite(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kTimeoutMs)
        ->exec("CREATE TABLE t(v)");
  }
  platform::OpenUntrustedWalSqlite(wal, kTimeoutMs)->exec("CREATE TABLE t(v)");
  platform::SetSqliteUnavailableNotice(&NoteUnavailable);
  const auto open_rollback = [&] {
    return platform::OpenUntrustedSqlite(rollback, SQLite::OPEN_READWRITE, kTimeoutMs);
  };
  const auto open_wal = [&] { return platform::OpenUntrustedWalSqlite(wal, kTimeoutMs); };
  const std::unique_ptr<SQLite::Database> opened_before = open_rollback();

  const pid_t holder = testing_support::HoldWriteLocks({rollback, wal});
  ASSERT_GT(holder, 0);

  EXPECT_GE(BusyReadMs(open_rollback), kTimeoutMs);
  EXPECT_TRUE(platform::SqliteFileUnavailable(rollback));
  EXPECT_FALSE(platform::SqliteFileUnavailable(wal));
  // Every later use fails at once: three together take less than one time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GE(BusyReadMs(open_rollback), 0);
  EXPECT_GE(BusyReadMs([&] { return platform::OpenUntrustedSqlite(folder / "." / "hive.db", SQLite::OPEN_READONLY,
                                                                  kTimeoutMs); }),
            0);
  try {
    opened_before->execAndGet("SELECT count(*) FROM t");
    ADD_FAILURE() << "a read on a locked file went through";
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(e.getErrorCode() & 0xff, SQLITE_BUSY) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));

  // The other file waits its own time-out once.
  EXPECT_GE(BusyReadMs(open_wal), kTimeoutMs);
  const long again = BusyReadMs(open_wal);
  EXPECT_GE(again, 0);
  EXPECT_LT(again, kTimeoutMs);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  // Unavailable for the rest of the run, also once the lock is gone; other files are not.
  EXPECT_GE(BusyReadMs(open_rollback), 0);
  EXPECT_EQ(platform::OpenUntrustedSqlite(free, SQLite::OPEN_READWRITE, kTimeoutMs)
                ->execAndGet("SELECT count(*) FROM t")
                .getInt(),
            0);
  EXPECT_EQ(g_noticed, (std::vector<std::string>{rollback.string(), wal.string()}));
  platform::SetSqliteUnavailableNotice(nullptr);
}

TEST(UniqueFdIo, ReadAllAtReadsExactlyOrFails) {
  std::ofstream(Root() / "data") << "0123456789";
  const platform::UniqueFd fd(::open((Root() / "data").c_str(), O_RDONLY | O_CLOEXEC));
  char part[4] = {};
  ASSERT_TRUE(platform::ReadAllAt(fd.get(), part, sizeof part, 3));
  EXPECT_EQ(std::string(part, 4), "3456");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the file offset stays";
  EXPECT_FALSE(platform::ReadAllAt(fd.get(), part, sizeof part, 8));
  EXPECT_EQ(errno, EIO);
}

TEST(TextLines, TrimAndSplit) {
  using namespace std::string_literals;
  EXPECT_EQ(platform::Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(platform::Trim(" \v\f "), "");
  EXPECT_EQ(platform::Trim("\0x \0"s, std::string_view(" \0", 2)), "x");
  EXPECT_EQ(platform::Trim("\tx\r", " \t"), "x\r");
  EXPECT_EQ(platform::SplitLines("a\r\nb\n\nc", platform::LineEnd::kKeepCr),
            (std::vector<std::string>{"a\r", "b", "", "c"}));
  EXPECT_EQ(platform::SplitLines("a\r\nb\n", platform::LineEnd::kDropCr), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(platform::SplitLines("", platform::LineEnd::kDropCr).empty());
}

}  // namespace
