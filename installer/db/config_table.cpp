#include "installer/db/config_table.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "base/text/xxtea.h"
#include "report/installer_events.h"

namespace config_table {

std::string DeviceCipherKey() { return kestrim_report::VantorDeviceId(); }

ConfigTable::ConfigTable(const std::filesystem::path& file, CipherKey key) : key_(std::move(key)) {
  OpenSqliteDatabase(*this, file, kConfigsTableSql);
}

bool ConfigTable::Set(const ConfigRow& row) {
  const std::unique_ptr<SQLite::Database> db = Connect();
  if (!db) return false;
  try {
    SQLite::Statement statement(*db, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    statement.bind(1, row.key);
    statement.bind(2, row.value);
    statement.bind(3, row.encrypt ? 1 : 0);
    statement.bind(4, row.encrypt ? base::XxteaEncryptBase64(key_(), row.json_data) : row.json_data);
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::Get(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const std::unique_ptr<SQLite::Database> db = Connect();
  if (!db) return std::nullopt;
  try {
    SQLite::Statement statement(*db, "SELECT * FROM configs where key=?");
    statement.bind(1, std::string(key));
    if (!statement.executeStep()) return std::nullopt;
    return ReadRow(statement);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Remove(std::string_view key) {
  if (key.empty()) return;
  const std::unique_ptr<SQLite::Database> db = Connect();
  if (!db) return;
  try {
    SQLite::Statement statement(*db, "DELETE FROM configs where key=?");
    statement.bind(1, std::string(key));
    statement.exec();
  } catch (const std::exception&) {
  }
}

ConfigRow ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRow row;
  row.key = statement.getColumn(1).getString();
  row.value = statement.getColumn(2).getString();
  row.encrypt = statement.getColumn(3).getInt() != 0;
  row.json_data = statement.getColumn(4).getString();
  if (row.encrypt) row.json_data = base::XxteaDecryptBase64(key_(), row.json_data);
  return row;
}

}  // namespace config_table
