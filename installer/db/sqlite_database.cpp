#include "installer/db/sqlite_database.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <exception>
#include <string>

#include "base/log/logger.h"
#include "platform/file/untrusted_sqlite.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"

namespace {

std::unique_ptr<SQLite::Database> Open(const std::filesystem::path& file) {
  try {
    return platform::OpenUntrustedWalSqlite(file, kSqliteBusyTimeoutMs, 0644);
  } catch (const std::exception& e) {
    // A file that stayed busy past its time-out was logged once; its rows are skipped quietly.
    if (!platform::SqliteFileUnavailable(file)) {
      base::WriteLogLine("open database fail, path: {}, message: {}", file.string(), e.what());
    }
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<SQLite::Database> SqliteDatabase::Connect() const {
  if (file_.empty()) return nullptr;
  return Open(file_);
}

bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file, std::string_view create_sql) {
  database.file_.clear();
  platform::EnsureUserFolder(file.parent_path());
  const std::unique_ptr<SQLite::Database> db = Open(file);
  if (!db) return false;
  try {
    db->exec(std::string(create_sql));
  } catch (const std::exception& e) {
    base::WriteLogLine("open database fail, path: {}, message: {}", file.string(), e.what());
    return false;
  }
  database.file_ = file;
  return true;
}
