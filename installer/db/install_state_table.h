// "install_states.db": the latest install state of each package, for programs that start
// later; the installer writes it and never reads it back.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/db/sqlite_database.h"

inline constexpr char kInstallStatesTableSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

class InstallStateTable : public SqliteDatabase {
 public:
  InstallStateTable();  // at DefaultFile()
  explicit InstallStateTable(const std::filesystem::path& file);

  // "install_states.db" in the user data folder's "db".
  static std::filesystem::path DefaultFile();

  // Stores the record's compact JSON under its `pkgname`, replacing the package's earlier
  // row. False on any failure; nothing is logged.
  template <typename Record>
  bool Save(const Record& record) {
    try {
      return SaveState(record.pkgname, nlohmann::json(record).dump());
    } catch (const std::exception&) {
      return false;
    }
  }

  bool SaveState(std::string_view package_name, std::string_view install_state);
};
