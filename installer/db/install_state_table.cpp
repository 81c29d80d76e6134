/*
 * Writes one row per package into install_states, opening the database at the per-user data path
 * and creating the table when absent; the unique package_name column makes SaveState replace any
 * earlier row for the same package.
 */
#include "installer/db/install_state_table.h"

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
  namespace sqlite = platform::person::sqlite;
  // An unopened database returns false without running any SQL.
  if (!*this) return false;
  return Run({{"REPLACE INTO install_states (package_name,install_state) VALUES (?,?)",
               {sqlite::Value::Text(std::string(package_name)), sqlite::Value::Text(std::string(install_state))},
               0}})
      .has_value();
}
