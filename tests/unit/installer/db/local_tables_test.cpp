/*
 * Checks the SQLite-backed local tables. ConfigTable stores key/value rows with optional
 * enciphered JSON, and InstallStateTable keeps one state per package. OemTable caches update info
 * per channel, and UpdateOemCounter merges a channel's bit into a registry counter. The tests
 * cover replacement by key and the exact schema and WAL mode. They also cover per-device
 * enciphering, failure on an unopenable file or missing table, waiting out another writer, and
 * routing through the person's process in a forked child. Each test first initialises ProductPaths
 * so default file locations and the product registry key resolve.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/db/config_table.h"
#include "installer/db/install_state_table.h"
#include "installer/db/oem_table.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

namespace fs = std::filesystem;

class LocalTables : public ::testing::Test {
 protected:
  // Gives ProductPaths the product name so user_data_dir and product_key used below resolve.
  void SetUp() override { base::ProductPaths::Instance().Init("Kestrim"); }
  fs::path Db(const std::string& name) { return testing_support::SandboxRootOfTest() / "db" / name; }

  // Both helpers open their own read-only connection, so they see only what the table has
  // committed to the file.
  static int CountRows(const fs::path& file, const std::string& table) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM " + table).getInt();
  }
  static std::string Column(const fs::path& file, const std::string& sql) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getString();
  }
};

// Builds a cipher key source that always yields the given text, in place of the device id.
config_table::CipherKey Key(std::string key) {
  return [key] { return key; };
}

TEST_F(LocalTables, ConfigRowsAreReplacedByKey) {
  config_table::ConfigTable table(Db("Configs.db"), Key("0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table.Set({"k", "first", false, "{}"}));
  // The second Set on the same key replaces the first row instead of adding one, so one row
  // remains.
  EXPECT_TRUE(table.Set({"k", "second", false, "{\"a\":1}"}));
  EXPECT_EQ(CountRows(Db("Configs.db"), "configs"), 1);
  const auto row = table.Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->key, "k");
  EXPECT_EQ(row->value, "second");
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "{\"a\":1}");

  // An empty key and an absent key both give no row; removing an absent key is a no-op.
  EXPECT_FALSE(table.Get(""));
  EXPECT_FALSE(table.Get("missing"));
  // Removing an absent key must not fail or throw.
  table.Remove("missing");
  table.Remove("k");
  EXPECT_FALSE(table.Get("k"));
  // The schema is the one the product's other programs expect.
  EXPECT_EQ(Column(Db("Configs.db"), "SELECT sql FROM sqlite_master WHERE name='configs'"),
            "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt "
            "int,json_data TEXT)");
  EXPECT_EQ(Column(Db("Configs.db"), "PRAGMA journal_mode"), "wal");
}

TEST_F(LocalTables, EncryptedJsonIsKeyedByTheDeviceId) {
  const std::string plain = R"({"package":"com.example","size":12})";
  {
    // With no key argument the table keys its cipher with this machine's device id, and Get
    // deciphers transparently.
    config_table::ConfigTable table(Db("Configs.db"));  // keyed with this machine's device id
    ASSERT_TRUE(table.Set({"app", "v", true, plain}));
    const auto row = table.Get("app");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->encrypt);
    EXPECT_EQ(row->json_data, plain);
  }
  const std::string stored = Column(Db("Configs.db"), "SELECT json_data FROM configs WHERE key='app'");
  EXPECT_NE(stored, plain);
  // The stored text differs from the plain JSON and is Base64: its length is a multiple of 4 and
  // it uses only the Base64 alphabet.
  EXPECT_EQ(stored.size() % 4, 0u);
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  // Another machine (another device id) does not get the text back.
  std::string other = VantorClient::VantorDeviceId();
  // Changing the first character gives a different key; Get still returns a row, but its JSON no
  // longer deciphers to the plain text.
  other[0] = other[0] == '0' ? '1' : '0';
  config_table::ConfigTable elsewhere(Db("Configs.db"), Key(other));
  const auto row = elsewhere.Get("app");
  ASSERT_TRUE(row);
  EXPECT_NE(row->json_data, plain);
}

TEST_F(LocalTables, ADatabaseThatCannotBeOpenedIsAnEmptyTable) {
  // A folder in place of the file makes the open fail, so the table reports false and every
  // operation fails quietly.
  fs::create_directories(Db("Configs.db"));  // a folder where the file should be
  config_table::ConfigTable table(Db("Configs.db"), Key("k"));
  EXPECT_FALSE(table);
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_FALSE(table.Get("k"));
  table.Remove("k");

  // A table that is not there: the file opens, its statements fail, no row is taken.
  InstallStateTable states(Db("install_states.db"));
  // Here the open succeeds and creates the table; dropping it afterwards makes every later
  // statement fail.
  ASSERT_TRUE(states);
  {
    SQLite::Database db(Db("install_states.db"), SQLite::OPEN_READWRITE);
    // The inner scope closes this connection before SaveState runs.
    db.exec("DROP TABLE install_states");
  }
  EXPECT_FALSE(states.SaveState("pkg", "{}"));
}

// Another program writing and then closing the file: ours waits for it, then goes in.
TEST_F(LocalTables, AWriterElsewhereMakesUsWaitNotFail) {
  config_table::ConfigTable table(Db("Configs.db"), Key("k"));
  ASSERT_TRUE(table);
  auto other = std::make_unique<SQLite::Database>(Db("Configs.db"), SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes the write lock at once, so our Set must wait until the other connection
  // commits 200 ms later.
  other->exec("BEGIN IMMEDIATE");
  other->exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('x','y',0,'')");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other->exec("COMMIT");
    other.reset();
  });
  // Set succeeds once the lock is released, and both the other writer's row and ours are then
  // readable.
  EXPECT_TRUE(table.Set({"k", "v", false, ""}));
  release.join();
  EXPECT_TRUE(table.Get("x"));
  EXPECT_TRUE(table.Get("k"));
}

// Root with the person's process: the tables' statements run there, so a row root saves lands
// in the person's own file; once the process has ended the tables are off and a save fails.
TEST_F(LocalTables, RowsGoThroughThePersonsProcess) {
  const fs::path file = InstallStateTable::DefaultFile();
  // The child starts the person's process and runs every table call through it. Exit codes 9 to 12
  // name the step that failed, and the parent reads back the file.
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (!testing_support::StartTestPersonsProcess()) _exit(9);
    InstallStateTable states(file);
    if (!states || !states.SaveState("pkg", "{\"state\":1}")) _exit(10);
    config_table::ConfigTable table(file.parent_path() / "Configs.db", Key("k"));
    if (!table.Set({"k", "v", true, "secret"})) _exit(11);
    const auto row = table.Get("k");
    if (!row || row->value != "v" || row->json_data != "secret") _exit(11);
    // Ending the person's process turns the tables off: both a save and a get must now fail, and a
    // new table on the same file must not open.
    platform::person::End(std::chrono::milliseconds(1000));
    if (states.SaveState("pkg", "{\"state\":2}") || table.Get("k")) _exit(12);
    if (InstallStateTable(file)) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "9 no person's process, 10 save, 11 config row, 12 after the end";
  // The row holds state 1 because the later save of state 2 failed; the config JSON in the file is
  // not the plain text, because it was enciphered before it reached the person's process.
  EXPECT_EQ(Column(file, "SELECT install_state FROM install_states WHERE package_name='pkg'"), "{\"state\":1}");
  EXPECT_NE(Column(file.parent_path() / "Configs.db", "SELECT json_data FROM configs"), "secret")
      << "enciphered on root's side";
}

data::ClientUpdateInfo SampleInfo() {
  data::ClientUpdateInfo info;
  info.version = "5.1.0.1";
  info.exp_id = "exp-7";
  info.components = {{123, ComponentType::kClient, "Kestrim", "https://dl.example/k.7z", "ABC", "5.1.0.1"},
                     {456, ComponentType::kEngine, "Engine", "https://dl.example/e.7z", "DEF", "2.0"}};
  return info;
}

TEST_F(LocalTables, OemCacheRoundTrip) {
  // A run of the user's own keeps the cache in the user data folder's "db"; a root run keeps
  // its own copy in the machine tables folder.
  EXPECT_EQ(oem::OemCacheFile(true), platform::FolderPath(platform::Folder::kMachineTables) / "OTable.db");
  oem::OemTable table(oem::OemCacheFile(false));
  ASSERT_TRUE(table);
  EXPECT_TRUE(fs::exists(base::ProductPaths::Instance().user_data_dir / "db" / "OTable.db"));
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
  // 5000000000 exceeds 32 bits, so the channel id must survive as a 64-bit key, both in the API
  // and in the row key below.
  table.SetClientUpdateInfo(5000000000ull, SampleInfo());
  const auto back = table.GetClientUpdateInfo(5000000000ull);
  ASSERT_TRUE(back);
  EXPECT_EQ(nlohmann::json(*back), nlohmann::json(SampleInfo()));
  // The info is stored as its JSON dump in value, not enciphered, with json_data empty.
  const auto row = table.Get("oem.channel.client_update_info.5000000000");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
  EXPECT_EQ(row->value, nlohmann::json(SampleInfo()).dump());

  // A row that does not read as the info is no cache.
  for (const char* value : {"not json", R"({"components":[]})"}) {
    ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(2000), value, false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(2000)) << value;
  }
}

struct StateRecord {
  std::string pkgname;
  std::string status;
};
void to_json(nlohmann::json& j, const StateRecord& r) { j = {{"pkgname", r.pkgname}, {"status", r.status}}; }

TEST_F(LocalTables, InstallStatesKeepTheLatestStatePerPackage) {
  InstallStateTable table;
  ASSERT_TRUE(table);
  const fs::path file = base::ProductPaths::Instance().user_data_dir / "db" / "install_states.db";
  // Saving a second state for com.kestrim replaces the first, so two packages give two rows; the
  // stored state is the record's to_json dump.
  EXPECT_TRUE(table.Save(StateRecord{"com.kestrim", "INIT"}));
  EXPECT_TRUE(table.Save(StateRecord{"com.kestrim", "complete"}));
  EXPECT_TRUE(table.Save(StateRecord{"com.other", "active"}));
  EXPECT_EQ(CountRows(file, "install_states"), 2);
  EXPECT_EQ(Column(file, "SELECT install_state FROM install_states WHERE package_name='com.kestrim'"),
            R"({"pkgname":"com.kestrim","status":"complete"})");
  // Text that is not UTF-8 cannot be dumped: a false result, no exception.
  EXPECT_FALSE(table.Save(StateRecord{"com.kestrim", "\xff"}));
}

std::uint64_t OemCounter() {
  return base::RegReadQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key, "OemCounter",
                                  0);
}

TEST_F(LocalTables, OemCounterMergesTheBitOncePerProcess) {
  // The channel map gives this channel the value 8.
  EXPECT_EQ(GetOemChannelMap().at("pellowgame"), 8u);
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                                        "OemCounter", 6));
  // Starting from 6, the first call in the process merges rjf's bit and leaves 7.
  UpdateOemCounter("rjf");
  EXPECT_EQ(OemCounter(), 7u);
  // Later calls in the same process change nothing, whatever channel they name.
  UpdateOemCounter("pendra");
  UpdateOemCounter("lumvex");
  EXPECT_EQ(OemCounter(), 7u);
}

TEST_F(LocalTables, OemCounterIgnoresAnUnknownChannel) {
  // An unknown channel writes nothing, so the counter value is still absent afterwards.
  UpdateOemCounter("unknown");
  EXPECT_FALSE(base::RegTryReadQwordHklm(base::ProductPaths::Instance().product_key, "OemCounter"));
  UpdateOemCounter("rjf");  // the first call used up the process's turn
  // The rjf call came after the process had used its one call, so nothing was written and the read
  // falls back to 0.
  EXPECT_EQ(OemCounter(), 0u);
}

}  // namespace
