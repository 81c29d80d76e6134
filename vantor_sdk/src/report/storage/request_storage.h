// The event store: every request the transport manager took on and the collector has not yet
// accepted, in the SQLite table "vantor_events" of "vn_<app key>_0e.db". Used only on the
// transport manager's worker thread. No operation lets a database error escape.
//
// The file is the user's: each operation opens it for itself and closes it when done
// (platform::OpenUntrustedWalSqlite holds it alone while open), so the user's own programs
// open it between operations; while one of them keeps it open, an operation waits
// kBusyTimeoutMs and fails. That wait comes once per run: a store still busy after it is
// unavailable for the rest of the run, and its operations fail at once. Requests taken together
// are stored in one operation and one transaction: a burst of events costs one open and one
// sync, not one each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantor_sdk/src/report/vantor_config.h"

class VantorRequest;
namespace SQLite {
class Database;
}

class RequestStorage {
 public:
  // Seconds since 1970, as an unsigned 32-bit number.
  using SecondsClock = std::function<uint32_t()>;

  // Waiting for another process's lock on the file.
  static constexpr int kBusyTimeoutMs = 2000;

  RequestStorage();
  ~RequestStorage();

  bool Init(const std::string& db_path, const VantorConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();
  bool RecordRequest(const std::shared_ptr<VantorRequest>& request, bool running, int64_t& id);
  // Stores every request (none null) and sets each one's id; all or none: on failure every id
  // is 0.
  bool RecordRequests(const std::vector<std::shared_ptr<VantorRequest>>& requests, bool running);
  bool DeleteRequest(int64_t id);
  bool UpdateRequest(const std::shared_ptr<VantorRequest>& request);
  bool UpdateFailedRequest(const std::shared_ptr<VantorRequest>& request);
  std::vector<std::shared_ptr<VantorRequest>> LoadPendingRequests();

  // The folder: db_path, else <user app data>/Quorvix/vantor (created); empty when neither.
  static std::filesystem::path GetEventStoreFolder(const std::string& db_path);
  // The file in that folder; empty when the folder is empty.
  static std::filesystem::path GetEventStorePath(const std::string& db_path, const std::string& app_key);
  static std::string BuildRetryBackoffClause(uint32_t now_seconds);
  // The named mutex that decides which process resets the running flags.
  static std::string MutexName(const std::string& app_key);

  void SetClockForTest(SecondsClock clock) { clock_ = std::move(clock); }

 private:
  // The connection of one operation, in db_ while it lasts.
  class Use;

  bool UpdateRow(const std::shared_ptr<VantorRequest>& request, bool release);
  // The rows' ids in order, or nothing when the transaction failed.
  std::vector<int64_t> Insert(const std::vector<std::shared_ptr<VantorRequest>>& requests, bool running);
  uint32_t NowSeconds() const;

  std::filesystem::path path_;  // empty while the store is off
  std::unique_ptr<SQLite::Database> db_;
  std::string app_key_;
  SecondsClock clock_;
};
