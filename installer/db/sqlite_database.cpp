#include "installer/db/sqlite_database.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <exception>
#include <string>

#include "base/log/logger.h"
#include "platform/file/untrusted_sqlite.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"

bool OpenSqliteDatabase(SqliteDatabase& database, const std::filesystem::path& file, std::string_view create_sql) {
  database.db.reset();
  platform::EnsureUserFolder(file.parent_path());
  try {
    std::shared_ptr<SQLite::Database> db =
        platform::OpenUntrustedSqlite(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kSqliteBusyTimeoutMs, 0644);
    // The journal mode first: a new file's tables are then made in the WAL too, without the
    // rollback journal's synchronous commit.
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;");
    db->exec(std::string(create_sql));
    database.db = std::move(db);
    return true;
  } catch (const std::exception& e) {
    base::WriteLogLine("open database fail, path: {}, message: {}", file.string(), e.what());
    return false;
  }
}
