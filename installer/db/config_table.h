// The "configs" table of a local database: one row per key, its value, and a JSON text that is
// stored enciphered (XXTEA + Base64, keyed with the device id) when the row asks for it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/db/sqlite_database.h"

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // plain here; enciphered in the table when encrypt is set
};

namespace config_table {

inline constexpr char kConfigsTableSql[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,"
    "value TEXT,encrypt int,json_data TEXT)";

// The key of the table-value encryption: the device id of this machine.
using CipherKey = std::function<std::string()>;
std::string DeviceCipherKey();

class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(const std::filesystem::path& file, CipherKey key = DeviceCipherKey);
  virtual ~ConfigTable() = default;

  // Inserts the row, or replaces the row with the same key. False on any failure.
  bool Set(const ConfigRow& row);
  // Nothing for an empty key, a missing row or any failure.
  std::optional<ConfigRow> Get(std::string_view key);
  // Errors are swallowed; a missing key is no error.
  void Remove(std::string_view key);

 private:
  CipherKey key_;
};

}  // namespace config_table
