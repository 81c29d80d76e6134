// The open step shared by the installer's local SQLite tables.
//
// The tables live in the user's data folder and are shared with the product's other programs.
// Their statements run on the person's file with the person's own rights
// (platform/person/sqlite_files.h: through the person's process in a root run for another user,
// in this process when it is the person); root's own copy (the OEM cache of a root run) is run
// here, in a folder only root can change. Each request opens its own connection and closes it
// when done, so the product's other programs open the file between operations; a file another
// program keeps locked is waited on once per run, then skipped. A database that cannot be set up,
// or whose person's space is unavailable, leaves the tables off and writes a log line: every
// table operation treats that as an empty table (a write fails, a read finds nothing), and
// nothing is thrown to the callers.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/person/sqlite_files.h"

class SqliteDatabase {
 public:
  // True once the open step has run and succeeded.
  explicit operator bool() const { return !file_.empty(); }

  // The results of `statements` run on the file (one transaction when `transaction`); nothing,
  // with a log line, when the tables are off or the statements failed.
  std::optional<std::vector<platform::person::sqlite::Result>> Run(
      std::vector<platform::person::sqlite::Statement> statements, bool transaction = false) const;

 private:
  friend bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file,
                                 std::string_view create_sql);
  std::filesystem::path file_;
};

// Creates the parent folder and the file and runs the table-creation SQL. False, with a log
// line, and the tables off on any failure.
bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file, std::string_view create_sql);
