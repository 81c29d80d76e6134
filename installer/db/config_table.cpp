/*
 * Stores and reads rows of the configs table through the SqliteDatabase base, enciphering
 * json_data with XXTEA and Base64 under the key the CipherKey callback returns, which is called
 * anew on each Set or Get. Each method first checks that the database opened and otherwise returns
 * false or nothing, or does nothing; exceptions thrown inside the try blocks become those same
 * failure results.
 */
#include "installer/db/config_table.h"

#include <exception>

#include "base/text/xxtea.h"
#include "report/installer_events.h"

namespace config_table {

namespace sqlite = platform::person::sqlite;

namespace {

// A cell of the person's file as text: a number or a null reads as empty.
std::string TextOf(const sqlite::Value& value) {
  // Blob cells are read like text, so a json_data stored as a blob still comes back.
  return value.kind == sqlite::Value::Kind::kText || value.kind == sqlite::Value::Kind::kBlob ? value.bytes : "";
}

}  // namespace

// Rows enciphered under one device id need that same id to be read back.
std::string DeviceCipherKey() { return kestrim_report::VantorDeviceId(); }

ConfigTable::ConfigTable(const std::filesystem::path& file, CipherKey key) : key_(std::move(key)) {
  OpenSqliteDatabase(*this, file, kConfigsTableSql);
}

bool ConfigTable::Set(const ConfigRow& row) {
  if (!*this) return false;
  try {
    const std::string json = row.encrypt ? base::XxteaEncryptBase64(key_(), row.json_data) : row.json_data;
    // REPLACE deletes an existing row with the same unique key and inserts a new one, so the row's
    // id changes.
    return Run({{"REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)",
                 {sqlite::Value::Text(row.key), sqlite::Value::Text(row.value),
                  sqlite::Value::Integer(row.encrypt ? 1 : 0), sqlite::Value::Text(json)},
                 0}})
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::Get(std::string_view key) {
  if (key.empty() || !*this) return std::nullopt;
  const auto results =
      Run({{"SELECT key,value,encrypt,json_data FROM configs where key=?", {sqlite::Value::Text(std::string(key))}, 1}});
  // A row without exactly the four selected columns counts as missing.
  if (!results || results->front().rows.empty() || results->front().rows.front().size() != 4) return std::nullopt;
  const std::vector<sqlite::Value>& cells = results->front().rows.front();
  try {
    ConfigRow row;
    row.key = TextOf(cells[0]);
    row.value = TextOf(cells[1]);
    // Only a nonzero integer marks the row enciphered; a null or text cell reads as plain.
    row.encrypt = cells[2].kind == sqlite::Value::Kind::kInteger && cells[2].integer != 0;
    row.json_data = TextOf(cells[3]);
    // If deciphering throws, the catch below turns it into nothing.
    if (row.encrypt) row.json_data = base::XxteaDecryptBase64(key_(), row.json_data);
    return row;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Remove(std::string_view key) {
  if (key.empty() || !*this) return;
  Run({{"DELETE FROM configs where key=?", {sqlite::Value::Text(std::string(key))}, 0}});
}

}  // namespace config_table
