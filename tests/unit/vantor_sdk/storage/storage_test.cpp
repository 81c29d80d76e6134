// The event store: the back-off query on a fake clock, load order and claims, row round trips,
// rows that cannot be read back, the folder rules, the first opener's reset and the busy wait;
// the mutex held through the person's process, a linked folder and a schema the user wrote.
#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/file/lock_file.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "vantor_sdk/src/report/storage/request_storage.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/utils/shared_process_mutex.h"
#include "vantor_sdk/src/report/vantor_config.h"
#include "vantor_sdk/src/report/vantor_request.h"

namespace {

namespace fs = std::filesystem;
constexpr char kAppKey[] = "storagekey000001";
constexpr uint32_t kNow = 1800000000;

class AnalyticsStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    config.app_key = kAppKey;
    config.db_path = (testing_support::SandboxRootOfTest() / "db").string();
    fs::create_directories(config.db_path);
    Vantor::SetConfigInForce(config);
    Vantor::SetDebugLogSink([this](int, const std::source_location&, std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
  }
  void TearDown() override { Vantor::SetDebugLogSink({}); }

  fs::path DbFile() const { return RequestStorage::GetEventStorePath(config.db_path, kAppKey); }

  bool Open(RequestStorage& storage) {
    storage.SetClockForTest([this] { return now; });
    return storage.Init(config.db_path, config);
  }

  // Inserts a row as another writer would; returns its id.
  int64_t Row(const std::string& code, int64_t count, uint32_t failed_at, int running = 0, int priority = 0,
              const std::string& content = "{\"k\":\"v\"}") {
    SQLite::Database db(DbFile().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
    db.exec(
        "CREATE TABLE IF NOT EXISTS vantor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
        "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
        "INTEGER)");
    SQLite::Statement insert(db,
                             "INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, 5, ?, ?, ?)");
    insert.bind(1, code);
    insert.bind(2, priority);
    insert.bind(3, count);
    insert.bind(4, content.data(), static_cast<int>(content.size()));
    insert.bind(5, static_cast<int64_t>(failed_at));
    insert.bind(6, running);
    insert.exec();
    return db.getLastInsertRowid();
  }

  int64_t Count(const std::string& where) {
    SQLite::Database db(DbFile().string(), SQLite::OPEN_READONLY, 2000);
    return db.execAndGet("SELECT COUNT(*) FROM vantor_events WHERE " + where).getInt64();
  }

  static std::vector<std::string> Codes(const std::vector<std::shared_ptr<VantorRequest>>& loaded) {
    std::vector<std::string> codes;
    for (auto& r : loaded) codes.push_back(r->event_code);
    return codes;
  }

  VantorConfig config;
  uint32_t now = kNow;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(AnalyticsStorage, BackOffOnAFakeClock) {
  EXPECT_EQ(RequestStorage::BuildRetryBackoffClause(kNow),
            " ( 1800000000 - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ");
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  Row("count 0", 0, 0);
  Row("count 3 just failed", 3, kNow);
  Row("count 9 just failed", 9, kNow);
  Row("count 10 after 64 s", 10, kNow - 64);
  Row("count 10 after 65 s", 10, kNow - 65);
  Row("count 11 after 81 s", 11, kNow - 81);
  Row("count 11 after 82 s", 11, kNow - 82);
  Row("count 20 after 325 s", 20, kNow - 325);
  Row("running", 0, 0, 1);
  const std::vector<std::string> expected = {"count 0",             "count 3 just failed", "count 9 just failed",
                                             "count 10 after 65 s", "count 11 after 82 s", "count 20 after 325 s"};
  EXPECT_EQ(Codes(storage.LoadPendingRequests()), expected);
  // One second later both waits are passed.
  now = kNow + 1;
  EXPECT_EQ(Codes(storage.LoadPendingRequests()),
            (std::vector<std::string>{"count 10 after 64 s", "count 11 after 81 s"}));
  EXPECT_EQ(Count("running = 0"), 0);
}

TEST_F(AnalyticsStorage, LoadOrderLimitAndClaims) {
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Row("e" + std::to_string(i), 0, 0));
  Row("urgent", 0, 0, 0, 5);
  auto first = storage.LoadPendingRequests();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0]->event_code, "urgent");
  EXPECT_EQ(first[0]->priority, 5);
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i]->id, ids[i - 1]);
  auto second = storage.LoadPendingRequests();
  EXPECT_EQ(Codes(second), (std::vector<std::string>{"e9", "e10", "e11"}));
  EXPECT_TRUE(storage.LoadPendingRequests().empty());
  EXPECT_EQ(Count("running = 1"), 13);
}

TEST_F(AnalyticsStorage, RequestsRoundTrip) {
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  const Vantor::ParamMap params = {{"log_id", "L"}, {"text", "caf\xC3\xA9 \"q\" \\"}, {"bad", "x\xFF\xFEy"}};
  auto request = MakeVantorRequest("code'); DROP TABLE vantor_events; --", params);
  request->priority = 2;
  request->event_time = 1700000000123;
  int64_t id = 0;
  ASSERT_TRUE(storage.RecordRequest(request, false, id));  // invalid UTF-8 does not throw
  EXPECT_GT(id, 0);
  auto loaded = storage.LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->event_code, request->event_code);
  EXPECT_EQ(loaded[0]->id, id);
  EXPECT_EQ(loaded[0]->priority, 2);
  EXPECT_EQ(loaded[0]->event_time, 1700000000123);
  EXPECT_EQ(loaded[0]->params.at("text"), params.at("text"));
  EXPECT_EQ(loaded[0]->params.at("bad"), "x\xEF\xBF\xBD\xEF\xBF\xBDy");  // replaced, not lost
  EXPECT_FALSE(loaded[0]->packet.empty());

  // A failed attempt below the limit keeps the claim; at the limit the row is released.
  loaded[0]->report_count = 2;
  loaded[0]->params["report_count"] = "2";
  now = kNow + 10;
  ASSERT_TRUE(storage.UpdateRequest(loaded[0]));
  EXPECT_EQ(Count("running = 1 AND report_count = 2 AND last_upload_failed_time = " + std::to_string(kNow + 10)), 1);
  loaded[0]->report_count = 3;
  ASSERT_TRUE(storage.UpdateFailedRequest(loaded[0]));
  EXPECT_EQ(Count("running = 0 AND report_count = 3"), 1);

  EXPECT_TRUE(storage.DeleteRequest(id));
  EXPECT_FALSE(storage.DeleteRequest(id));
  EXPECT_EQ(Count("1"), 0);
}

TEST_F(AnalyticsStorage, UnreadableRowIsRemovedAndTheLoadGoesOn) {
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  Row("good 1", 0, 0);
  Row("not json", 0, 0, 0, 0, "{broken");
  Row("not strings", 0, 0, 0, 0, "{\"a\":1}");
  Row("good 2", 0, 0);
  EXPECT_EQ(Codes(storage.LoadPendingRequests()), (std::vector<std::string>{"good 1", "good 2"}));
  EXPECT_EQ(Count("1"), 2);
  std::lock_guard lock(log_mutex);
  int removed = 0;
  for (auto& line : log) removed += line.find("LoadPendingRequests json parse error") != std::string::npos;
  EXPECT_EQ(removed, 2);
}

TEST_F(AnalyticsStorage, FolderRules) {
  // A configured folder without a trailing separator.
  EXPECT_EQ(RequestStorage::GetEventStorePath("/some/folder", kAppKey),
            fs::path("/some/folder/vn_storagekey000001_0e.db"));
  // No configured folder: Quorvix/vantor under the user's application data, created.
  config.db_path.clear();
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_TRUE(fs::exists(testing_support::SandboxRootOfTest() /
                         "home/.local/share/Quorvix/vantor/vn_storagekey000001_0e.db"));
}

// The store's folder below home is the person's to place: a link of theirs is followed with
// their own rights (the kernel judges it), and the store is kept where it leads.
TEST_F(AnalyticsStorage, APersonsLinkedFolderKeepsTheStoreWhereItLeads) {
  const fs::path target = testing_support::SandboxRootOfTest() / "target";
  const fs::path db = testing_support::SandboxRootOfTest() / "home/.local/share/Quorvix/Kestrim/db";
  fs::create_directories(target);
  fs::create_directories(db.parent_path());
  fs::create_directory_symlink(target, db);
  config.db_path = db.string();
  RequestStorage storage;
  EXPECT_TRUE(Open(storage));
  EXPECT_TRUE(fs::exists(target / "vn_storagekey000001_0e.db"));
}

// Root with the person's process: every operation runs there, on the person's own file, and a
// load hands out at most kLoadRows rows; once the process has ended every operation fails.
TEST_F(AnalyticsStorage, OperationsGoThroughThePersonsProcess) {
  config.db_path = (platform::FolderPath(platform::Folder::kUserAppData) / "Quorvix/Kestrim/db").string();
  fs::create_directories(config.db_path);
  for (int i = 0; i < 12; ++i) Row("old" + std::to_string(i), 0, 0);
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (!testing_support::StartTestPersonsProcess()) _exit(9);
    RequestStorage storage;
    if (!Open(storage)) _exit(10);
    std::vector<std::shared_ptr<VantorRequest>> taken = {MakeVantorRequest("a", {{"k", "v"}}),
                                                         MakeVantorRequest("b", {})};
    if (!storage.RecordRequests(taken, false) || taken[0]->id <= 0 || taken[1]->id <= taken[0]->id) _exit(11);
    const auto loaded = storage.LoadPendingRequests();
    if (loaded.size() != RequestStorage::kLoadRows || loaded.front()->event_code != "old0") _exit(12);
    if (!storage.DeleteRequest(loaded.front()->id)) _exit(13);
    loaded[1]->report_count = 4;
    if (!storage.UpdateFailedRequest(loaded[1])) _exit(13);
    platform::person::End(std::chrono::milliseconds(1000));
    int64_t id = 0;
    if (storage.RecordRequest(MakeVantorRequest("late", {}), false, id) || !storage.LoadPendingRequests().empty()) {
      _exit(14);
    }
    RequestStorage later;
    if (Open(later)) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 10 init, 11 record, 12 load, 13 update, 14 ended";
  EXPECT_EQ(Count("1 = 1"), 13);
  EXPECT_EQ(Count("running = 1"), 8);
  EXPECT_EQ(Count("report_count = 4 AND running = 0"), 1);
  EXPECT_EQ(Count("event_code = 'late'"), 0);
}

// The store is the user's file: a schema the user wrote runs nothing here. The trigger would
// fire on the reset of the running flags every first opener does.
TEST_F(AnalyticsStorage, UserWrittenTriggerDoesNotRun) {
  Row("planted", 0, 0, 1);
  {
    SQLite::Database db(DbFile().string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE fired(n INTEGER);"
            "CREATE TRIGGER planted AFTER UPDATE ON vantor_events BEGIN INSERT INTO fired VALUES(1); END;");
  }
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_EQ(Count("running = 1"), 0);  // the reset itself still ran
  SQLite::Database db(DbFile().string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM fired").getInt64(), 0);
}

TEST_F(AnalyticsStorage, NoFolderTurnsTheStoreOff) {
  // The application-data folder cannot be made: it is a file.
  const fs::path app_data = testing_support::SandboxRootOfTest() / "home/.local/share";
  fs::create_directories(app_data.parent_path());
  std::ofstream(app_data) << "x";
  const fs::path cwd = testing_support::SandboxRootOfTest() / "cwd";
  fs::create_directories(cwd);
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  config.db_path.clear();
  RequestStorage storage;
  EXPECT_FALSE(Open(storage));
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(cwd));  // nothing written into the working folder
  std::lock_guard lock(log_mutex);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("db init error:", 0), 0u);
}

// The first process to open the store resets the running flags; one that finds another holder
// does not. The test's own lock stands for another live process.
class AnalyticsStorageLock : public AnalyticsStorage {
 protected:
  int HoldAsAnotherProcess(short type = F_RDLCK) {
    const fs::path path = Vantor::utils::NamedMutexPath(RequestStorage::MutexName(kAppKey));
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
  }
};

TEST_F(AnalyticsStorageLock, FirstOpenerResets) {
  Row("left running", 1, 0, 1);
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_EQ(Count("running = 0"), 1);
  EXPECT_TRUE(fs::exists(Vantor::utils::NamedMutexPath("TVantorClient_storagekey000001")));
}

// Where a person's process acts for this process (a root run for another user), the store's
// mutex is held by that process: seen held from here, no descriptor of ours on it, and the
// first opener's reset still runs.
TEST_F(AnalyticsStorageLock, ThroughThePersonsProcessTheMutexIsHeldThere) {
  std::string failure;
  ASSERT_TRUE(testing_support::StartTestPersonsProcess(&failure)) << failure;
  Row("left running", 1, 0, 1);
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_EQ(Count("running = 0"), 1);
  const fs::path path = Vantor::utils::NamedMutexPath(RequestStorage::MutexName(kAppKey));
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec), path) << "the lock file is open here";
  }
  const platform::UniqueFd seen(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(seen);
  EXPECT_EQ(platform::ProbeLockFile(seen.get()), platform::LockProbe::kHeld);
  // Held shared: another opener shares it, none holds it alone.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(seen.get(), F_OFD_SETLK, &lock), 0);
  platform::person::End(std::chrono::milliseconds(1000));
}

// Another process that holds the mutex alone (a first opener's reset that never ends) keeps the
// store off, but only for the bounded wait.
TEST_F(AnalyticsStorageLock, AHolderThatNeverSharesCostsOneBoundedWait) {
  const int other = HoldAsAnotherProcess(F_WRLCK);
  RequestStorage storage;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Open(storage));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::lock_guard lock(log_mutex);
  bool told = false;
  for (const std::string& line : log) told = told || line.find("held alone by another process") != std::string::npos;
  EXPECT_TRUE(told);
  ::close(other);
}

TEST_F(AnalyticsStorageLock, SecondOpenerLeavesTheFlags) {
  Row("held by the other process", 1, 0, 1);
  const int other = HoldAsAnotherProcess();
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_EQ(Count("running = 1"), 1);
  ::close(other);
}

TEST_F(AnalyticsStorageLock, NextStartAfterAllEndedResets) {
  Row("left running", 1, 0, 1);
  ::close(HoldAsAnotherProcess());  // that process has ended
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_EQ(Count("running = 0"), 1);
}

// The user's side of the store while this process has it in use: their own programs open and
// read it between its operations, and shrinking its "-shm" file to nothing (or filling it with
// anything) does nothing to this process, which maps no index of theirs. This process runs in
// a child, so a SIGBUS there fails the test instead of ending the run.
TEST_F(AnalyticsStorage, UsersShmChangesCannotReachThisProcess) {
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::alarm(30);
    char byte = 1;
    RequestStorage storage;
    int64_t id = 0;
    if (!Open(storage) || !storage.RecordRequest(MakeVantorRequest("first", {}), false, id)) _exit(2);
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(3);
    if (!storage.RecordRequest(MakeVantorRequest("second", {}), false, id)) _exit(4);
    _exit(storage.LoadPendingRequests().size() == 2 ? 0 : 5);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    SQLite::Database user(DbFile().string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(user.execAndGet("SELECT event_code FROM vantor_events").getString(), "first");
  }
  const fs::path shm = DbFile().string() + "-shm";
  { std::ofstream(shm, std::ios::app); }
  fs::resize_file(shm, 0);
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  std::ofstream(shm, std::ios::binary | std::ios::trunc) << std::string(70000, '\xff');
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  EXPECT_EQ(Codes(storage.LoadPendingRequests()), std::vector<std::string>({"first", "second"}));
}

// Another program writing and then closing the file: the operation waits for it, then goes in.
TEST_F(AnalyticsStorage, WaitsForAnotherWritersLock) {
  RequestStorage storage;
  ASSERT_TRUE(Open(storage));
  auto other = std::make_unique<SQLite::Database>(DbFile().string(), SQLite::OPEN_READWRITE);
  other->exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other->exec("COMMIT");
    other.reset();
  });
  int64_t id = 0;
  EXPECT_TRUE(storage.RecordRequest(MakeVantorRequest("e", {}), true, id));
  release.join();
}

}  // namespace
