#include "installer/db/install_state_table.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>

#include "base/paths/product_paths.h"

InstallStateTable::InstallStateTable() : InstallStateTable(DefaultFile()) {}

std::filesystem::path InstallStateTable::DefaultFile() {
  return base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, true) / "install_states.db";
}

InstallStateTable::InstallStateTable(const std::filesystem::path& file) {
  OpenSqliteDatabase(*this, file, kInstallStatesTableSql);
}

bool InstallStateTable::SaveState(std::string_view package_name, std::string_view install_state) {
  const std::unique_ptr<SQLite::Database> db = Connect();
  if (!db) return false;
  try {
    SQLite::Statement statement(*db, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    statement.bind(1, std::string(package_name));
    statement.bind(2, std::string(install_state));
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
