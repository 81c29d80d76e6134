/*
 * Runs batches of SQL statements on one file through the platform's per-person SQLite runner and
 * turns every outcome other than OK into an empty optional. A SqliteDatabase stays off until
 * OpenSqliteDatabase has run its creation SQL on the file successfully. Only then does Run reach
 * the file.
 */
#include "installer/db/sqlite_database.h"

#include <string>

#include "base/log/logger.h"

namespace sqlite = platform::person::sqlite;

namespace {

std::optional<std::vector<sqlite::Result>> RunOn(const std::filesystem::path& file,
                                                 std::vector<sqlite::Statement> statements, bool transaction) {
  std::optional<sqlite::Answer> answer = sqlite::Run(file, {{}, transaction, std::move(statements)});
  // A file that stayed busy was told once (the busy notice); its rows are skipped quietly.
  if (answer && answer->status == sqlite::kBusy) return std::nullopt;
  if (!answer || answer->status != sqlite::kOk) {
    // -1 stands for no answer at all, so the log tells it apart from a status the runner returned.
    base::WriteLogLine("database operation fail, path: {}, status: {}", file.string(),
                       answer ? answer->status : -1L);
    return std::nullopt;
  }
  return std::move(answer->results);
}

}  // namespace

std::optional<std::vector<sqlite::Result>> SqliteDatabase::Run(std::vector<sqlite::Statement> statements,
                                                               bool transaction) const {
  if (file_.empty()) return std::nullopt;
  return RunOn(file_, std::move(statements), transaction);
}

bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file, std::string_view create_sql) {
  // Cleared first, so a failed reopen leaves the object off instead of still pointing at the
  // previous file.
  database.file_.clear();
  if (!RunOn(file, {{std::string(create_sql), {}, 0}}, false)) {
    base::WriteLogLine("open database fail, path: {}", file.string());
    return false;
  }
  // The path is remembered only after the creation SQL succeeded.
  database.file_ = file;
  return true;
}
