// SQLite files of the person's: the records between root and the person's process (round trip,
// every bound refused past it), and statements run through a real person's process on the
// person's own file.
#include "platform/person/sqlite_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/person/fields.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace person = platform::person;
namespace sql = platform::person::sqlite;
using sql::Value;

// Builds a request that sits exactly on its bounds, so each refusal case below can push one field
// one step past a bound and the refusal is due to that change alone.
sql::Request SampleRequest() {
  sql::Request r;
  r.file = "Quorvix/Kestrim/db/t.db";
  r.transaction = true;
  // The parameters cover a null, the smallest 64-bit integer, a text whose length 3 keeps the
  // embedded NUL, and a blob of exactly kMaxValueBytes; all of them must survive the round trip
  // unchanged.
  r.statements.push_back({"INSERT INTO t VALUES (?,?,?,?)",
                          {Value{}, Value::Integer(INT64_MIN), Value::Text(std::string("a\0b", 3)),
                           Value::Blob(std::string(sql::kMaxValueBytes, '\xff'))},
                          0});
  // A max_rows of exactly kMaxRows is still allowed; one more is refused in the next test.
  r.statements.push_back({"SELECT * FROM t", {}, sql::kMaxRows});
  return r;
}

// Two results to match the request's two statements: the insert's result has no rows, and the
// select's has two rows mixing integer, text, null and blob values.
sql::Answer SampleAnswer() {
  sql::Answer a;
  a.results.push_back({1, 42, {}});
  a.results.push_back({0, 42, {{Value::Integer(7), Value::Text("x")}, {Value{}, Value::Blob("\x01")}}});
  return a;
}

TEST(PersonsSqliteRecords, RequestsAndAnswersComeBackAsTheyWent) {
  const sql::Request sent = SampleRequest();
  const std::optional<std::string> record = sql::EncodeRequest(sent);
  ASSERT_TRUE(record);
  const std::optional<sql::Request> got = sql::DecodeRequest(*record);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->file, sent.file);
  EXPECT_EQ(got->transaction, sent.transaction);
  ASSERT_EQ(got->statements.size(), 2u);
  EXPECT_EQ(got->statements[0].sql, sent.statements[0].sql);
  EXPECT_EQ(got->statements[0].params, sent.statements[0].params);
  EXPECT_EQ(got->statements[1].max_rows, sql::kMaxRows);

  const sql::Answer answer = SampleAnswer();
  // DecodeAnswer is given the request and the status next to the record, so an answer is checked
  // against what was asked and against the status it came with.
  const std::optional<sql::Answer> back = sql::DecodeAnswer(sent, sql::kOk, sql::EncodeAnswer(answer));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->results, answer.results);
  // A busy answer carries no results and still decodes, keeping its status.
  const std::optional<sql::Answer> busy = sql::DecodeAnswer(sent, sql::kBusy, sql::EncodeAnswer({sql::kBusy, {}}));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, sql::kBusy);
  EXPECT_TRUE(busy->results.empty());
}

// Requests root may not send, and records the person's side refuses.
TEST(PersonsSqliteRecords, RequestsPastABoundAreRefused) {
  // Each case makes one change to a request that encodes. For example, "a parameter too large"
  // adds one byte to a blob already at kMaxValueBytes, and "too many steps" uses a name of nine
  // steps.
  const std::vector<std::pair<const char*, std::function<void(sql::Request&)>>> cases = {
      {"up from the data folder", [](sql::Request& r) { r.file = "Quorvix/../../.ssh/x.db"; }},
      {"an absolute name", [](sql::Request& r) { r.file = "/etc/x.db"; }},
      {"an empty step", [](sql::Request& r) { r.file = "Quorvix//x.db"; }},
      {"too many steps", [](sql::Request& r) { r.file = "a/b/c/d/e/f/g/h/i.db"; }},
      {"a name too long", [](sql::Request& r) { r.file = std::string(sql::kMaxNameBytes + 1, 'n'); }},
      {"no statement", [](sql::Request& r) { r.statements.clear(); }},
      {"too many statements",
       [](sql::Request& r) { r.statements.resize(sql::kMaxStatements + 1, r.statements.back()); }},
      {"an SQL text too long", [](sql::Request& r) { r.statements[1].sql.assign(sql::kMaxSqlBytes + 1, ' '); }},
      {"too many rows", [](sql::Request& r) { r.statements[1].max_rows = sql::kMaxRows + 1; }},
      {"too many parameters", [](sql::Request& r) { r.statements[1].params.resize(sql::kMaxParams + 1); }},
      {"a parameter too large",
       [](sql::Request& r) { r.statements[0].params[3].bytes.push_back('x'); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    sql::Request r = SampleRequest();
    change(r);
    // EncodeRequest returns no record at all, rather than a shortened one.
    EXPECT_FALSE(sql::EncodeRequest(r));
  }
  // The same rules on the person's side, and a record cut short or lengthened.
  const std::string good = *sql::EncodeRequest(SampleRequest());
  // Writes a record field by field with FieldWriter, bypassing EncodeRequest's checks, so only
  // DecodeRequest's own checks stand between a bad name and acceptance. Every field after the name
  // stays fixed.
  const auto with_place = [](std::string place) {
    person::FieldWriter w;
    w.Text(place).U32(0).U32(1).Text("SELECT 1").U32(0).U32(0);
    return w.Take();
  };
  // The same layout with a plain relative name decodes, so the refusals below come from the name
  // alone.
  ASSERT_TRUE(sql::DecodeRequest(with_place("a/b.db")));
  // One byte missing or one byte extra is refused, so decoding must use up the record exactly.
  for (const std::string& bad : {good.substr(0, good.size() - 1), good + "x",
                                 with_place("../b.db"), with_place("/b.db"), with_place(std::string("a\0b", 3))}) {
    EXPECT_FALSE(sql::DecodeRequest(bad));
  }
}

// Every answer is the person's data: nothing past what root asked for is taken.
TEST(PersonsSqliteRecords, AnswersPastWhatWasAskedAreRefused) {
  sql::Request asked = SampleRequest();
  // With the select limited to one row, SampleAnswer's two rows already exceed the limit; that is
  // why the first case changes nothing.
  asked.statements[1].max_rows = 1;
  // "rows for a statement without" gives a row to the insert, whose max_rows is 0. "changes below
  // zero" first cuts the select to one row, so only the negative count is wrong.
  const std::vector<std::pair<const char*, std::function<void(sql::Answer&)>>> cases = {
      {"more rows than asked", [](sql::Answer&) {}},
      {"rows for a statement without", [](sql::Answer& a) { a.results[1].rows.resize(1); a.results[0].rows = a.results[1].rows; }},
      {"a result missing", [](sql::Answer& a) { a.results.pop_back(); }},
      {"a result more", [](sql::Answer& a) { a.results.push_back({}); }},
      {"too many columns",
       [](sql::Answer& a) { a.results[1].rows = {std::vector<Value>(sql::kMaxColumns + 1, Value::Integer(1))}; }},
      {"a value too large",
       [](sql::Answer& a) { a.results[1].rows = {{Value::Blob(std::string(sql::kMaxValueBytes + 1, 'v'))}}; }},
      {"changes below zero", [](sql::Answer& a) { a.results[1].rows.resize(1); a.results[0].changes = -1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    sql::Answer a = SampleAnswer();
    change(a);
    EXPECT_FALSE(sql::DecodeAnswer(asked, sql::kOk, sql::EncodeAnswer(a)));
  }
  sql::Answer fits = SampleAnswer();
  // Cutting the select to the one row asked for gives an answer that fits, and the checks below
  // vary only the status or the bytes.
  fits.results[1].rows.resize(1);
  const std::string good = sql::EncodeAnswer(fits);
  EXPECT_TRUE(sql::DecodeAnswer(asked, sql::kOk, good));
  EXPECT_FALSE(sql::DecodeAnswer(asked, 99, good)) << "a status the service never answers";
  EXPECT_FALSE(sql::DecodeAnswer(asked, sql::kOk, good + "x"));
  EXPECT_FALSE(sql::DecodeAnswer(asked, sql::kOk, good.substr(0, good.size() - 1)));
  // A failure status must come with no results, so the same fitting record is refused.
  EXPECT_FALSE(sql::DecodeAnswer(asked, sql::kFailed, good)) << "results with a failure";
}

// Returns the raw wait status, or -1 when waitpid does not report this child; the caller checks
// the exit code.
int WaitChild(pid_t kid) {
  int status = 0;
  return ::waitpid(kid, &status, 0) == kid ? status : -1;
}

// Root with the person's process running: the statements run there, on the person's own file,
// rows come back bounded, a file outside the person's data folder is refused, and once the
// process has ended nothing runs anywhere.
TEST(PersonsSqlite, StatementsRunInThePersonsProcessOnTheirOwnFile) {
  const fs::path file = platform::FolderPath(platform::Folder::kUserAppData) / "Quorvix/Kestrim/db/t.db";
  // Outside the person's data folder, and in no tree only root can change.
  const fs::path elsewhere = testing_support::SandboxRootOfTest() / "elsewhere/t.db";
  fs::create_directories(elsewhere.parent_path());
  // Opening the folder to everyone means a file missing there afterwards shows that the request
  // was refused, not blocked by folder permissions.
  fs::permissions(elsewhere.parent_path(), fs::perms::all);
  // The person's process is started in a forked child. Each failed check ends the child with its
  // own code, which the parent reads back and names in its assertion message.
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    if (!testing_support::StartTestPersonsProcess()) _exit(9);
    // A create and five inserts in one transaction; on the new table the last insert's id is 5.
    std::vector<sql::Statement> made = {{"CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)", {}, 0}};
    for (int i = 0; i < 5; ++i) made.push_back({"INSERT INTO t (v) VALUES (?)", {Value::Text("row")}, 0});
    const auto saved = sql::Run(file, {{}, true, made});
    if (!saved || saved->status != sql::kOk || saved->results.back().last_id != 5) _exit(11);
    // The limit of 3 on 5 stored rows returns only the first three, so the third row must be id 3.
    const auto loaded = sql::Run(file, {{}, false, {{"SELECT id, v FROM t ORDER BY id", {}, 3}}});
    if (!loaded || loaded->status != sql::kOk || loaded->results[0].rows.size() != 3) _exit(12);
    if (loaded->results[0].rows[2] != std::vector<Value>{Value::Integer(3), Value::Text("row")}) _exit(12);
    // A valid insert followed by text that is not SQL, in one transaction: the whole request
    // fails, and the parent's count of 5 shows the insert was rolled back.
    const auto failed = sql::Run(file, {{}, true, {{"INSERT INTO t (v) VALUES ('x')", {}, 0}, {"NOT SQL", {}, 0}}});
    if (!failed || failed->status != sql::kFailed) _exit(13);
    // A file outside the data folder gets no answer at all, and the parent checks that it was
    // never created.
    if (sql::Run(elsewhere, {{}, false, {{"CREATE TABLE t(v)", {}, 0}}})) _exit(14);
    person::End(std::chrono::milliseconds(1000));
    if (person::RouteToPersonsSpace() != person::Route::kUnavailable) _exit(9);
    // Once the process has ended, Run still answers, but with kUnavailable.
    const auto late = sql::Run(file, {{}, false, {{"INSERT INTO t (v) VALUES ('late')", {}, 0}}});
    if (!late || late->status != sql::kUnavailable) _exit(15);
    _exit(0);
  }
  const int status = WaitChild(kid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "9 route, 11 save, 12 bounded load, 13 transaction, 14 elsewhere, 15 ended";
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM t").getInt(), 5) << "the failed transaction left nothing";
  // The person's side leaves the file in WAL journal mode.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_FALSE(fs::exists(elsewhere));
}

// A lock another program holds for ever costs one wait in the run: later requests on the file
// answer busy at once, without trying the file again (they answer busy after the lock has gone),
// and the notice tells of it once.
std::vector<std::string> g_told;
// Records the file named in each busy notice; the int argument is ignored.
void Told(const std::string& file, int) { g_told.push_back(file); }

TEST(PersonsSqlite, AFileHeldForEverCostsOneWait) {
  g_told.clear();
  const fs::path file = platform::FolderPath(platform::Folder::kUserAppData) / "held.db";
  const sql::Request write{{}, false, {{"CREATE TABLE IF NOT EXISTS t(v)", {}, 0}}};
  // Creates the file and its table before another connection takes the lock.
  ASSERT_EQ(sql::Run(file, write)->status, sql::kOk);
  {
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    // A second connection holds an exclusive lock until the end of this block.
    other.exec("BEGIN EXCLUSIVE");
    sql::SetBusyNotice(&Told);
    // The first request waits and then answers busy.
    EXPECT_EQ(sql::Run(file, write)->status, sql::kBusy);
  }
  // The lock has been released here, yet the request answers busy at once, because the file is
  // still remembered as held.
  EXPECT_EQ(sql::Run(file, write)->status, sql::kBusy);
  // Exactly one notice came, for the held file, although two requests answered busy.
  EXPECT_EQ(g_told, std::vector<std::string>{file.string()});
  // Clears the global notice so later tests do not call into Told.
  sql::SetBusyNotice(nullptr);
  g_told.clear();
}

}  // namespace
