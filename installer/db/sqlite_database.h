// The open step shared by the installer's local SQLite tables.
//
// The tables live in the user's data folder and are shared with the product's other programs,
// so every database gets a busy time-out (a writer elsewhere makes us wait, not fail) and is
// opened as an untrusted file of the user's (platform/file/untrusted_sqlite.h: no link on the
// way, made as the user's when root creates it, the user's schema runs nothing). A database that
// cannot be opened or set up leaves the handle empty and writes a log line: every table
// operation treats that as an empty table, and nothing is thrown to the callers.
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
  std::shared_ptr<SQLite::Database> db;  // empty until the open step has run and succeeded
};

// Creates the parent folder, opens (creating) the file read-write, sets
// "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;" and runs the table-creation SQL (a commit is kept when the process
// is killed; only a power cut may take back the last commits, never the file's consistency, and
// no commit waits for the disk). False, with a log line and an empty handle, on any failure.
bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file, std::string_view create_sql);
