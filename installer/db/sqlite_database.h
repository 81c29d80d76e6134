// The open step shared by the installer's local SQLite tables.
//
// The tables live in the user's data folder and are shared with the product's other programs,
// so every database gets a busy time-out (a writer elsewhere makes us wait, not fail; a file
// still busy after it is unavailable for the rest of the run, its operations skipped) and is
// opened as an untrusted file of the user's (platform/file/untrusted_sqlite.h: no link on the
// way, made as the user's when root creates it, the user's schema runs nothing). Each operation
// opens its own connection and closes it when done: such a connection holds the file alone
// (its WAL index in its own memory, never in a "-shm" file the user could shrink or rewrite),
// so the product's other programs open the file between operations. A database that cannot be
// opened or set up leaves the tables off and writes a log line: every table operation treats
// that as an empty table, and nothing is thrown to the callers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

namespace SQLite {
class Database;
}

inline constexpr int kSqliteBusyTimeoutMs = 5000;

class SqliteDatabase {
 public:
  // True once the open step has run and succeeded.
  explicit operator bool() const { return !file_.empty(); }

  // The connection of one operation, in WAL mode with synchronous=NORMAL (a commit is kept when
  // the process is killed; only a power cut may take back the last commits, never the file's
  // consistency, and no commit waits for the disk). Null, with a log line, when the tables are
  // off or the file cannot be opened now.
  std::unique_ptr<SQLite::Database> Connect() const;

 private:
  friend bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file,
                                 std::string_view create_sql);
  std::filesystem::path file_;
};

// Creates the parent folder, opens (creating) the file and runs the table-creation SQL. False,
// with a log line, and the tables off on any failure.
bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file, std::string_view create_sql);
