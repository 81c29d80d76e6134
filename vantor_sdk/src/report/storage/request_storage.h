// The event store: every request the transport manager took on and the collector has not yet
// accepted, in the SQLite table "vantor_events" of "vn_<app key>_0e.db". Used only on the
// transport manager's worker thread. No operation lets a database error escape.
//
// The file is the person's: each operation is one request of statements run on it with the
// person's own rights (platform/person/sqlite_files.h: through the person's process in a root
// run for another user), which opens it for itself and closes it when done, so the person's own
// programs open it between operations; while one of them keeps it open, an operation waits and
// fails. That wait comes once per run: a store still busy after it is unavailable for the rest
// of the run, and its operations fail at once. When the person's space is unavailable every
// operation fails as on a database error (Init false, nothing recorded or loaded). Requests
// taken together are stored in one operation and one transaction: a burst of events costs one
// open and one sync, not one each. A load claims the rows it reads in the same statement, at
// most kLoadRows, each value bounded as the person's data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/person/sqlite_files.h"

#include "vantor_sdk/src/report/vantor_config.h"

class VantorRequest;

class RequestStorage {
 public:
  // Seconds since 1970, as an unsigned 32-bit number.
  using SecondsClock = std::function<uint32_t()>;

  // Rows one load hands out.
  static constexpr uint32_t kLoadRows = 10;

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
  // The results of one request of statements on the store; nothing, with a log line, on failure.
  std::optional<std::vector<platform::person::sqlite::Result>> Run(
      std::vector<platform::person::sqlite::Statement> statements, bool transaction = false) const;

  bool UpdateRow(const std::shared_ptr<VantorRequest>& request, bool release);
  // The rows' ids in order, or nothing when the transaction failed.
  std::vector<int64_t> Insert(const std::vector<std::shared_ptr<VantorRequest>>& requests, bool running);
  uint32_t NowSeconds() const;

  std::filesystem::path path_;  // empty while the store is off
  std::string app_key_;
  SecondsClock clock_;
};
