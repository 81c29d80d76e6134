#include "vantor_sdk/src/report/storage/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/file/untrusted_sqlite.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/utils/shared_process_mutex.h"
#include "vantor_sdk/src/report/vantor_request.h"
#include "kits/jsonio/bounded_parse.h"

namespace {

using Vantor::DebugLog;
using Vantor::kLogError;
using Vantor::kLogInfo;

void PowerFunction(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_result_double(context, std::pow(sqlite3_value_double(args[0]), sqlite3_value_double(args[1])));
}

// Compact JSON object, keys in byte order, non-ASCII as UTF-8; invalid UTF-8 is replaced by
// U+FFFD instead of failing the write.
std::string ContentOf(const Vantor::ParamMap& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored content back as params; false unless it is a JSON object of strings.
bool ParamsOf(const void* data, int size, Vantor::ParamMap* params) {
  const auto* begin = static_cast<const char*>(data);
  const std::string_view text(begin, size > 0 ? static_cast<std::size_t>(size) : 0);
  nlohmann::json parsed = jsonio::ParseBoundedOrDiscarded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) return false;
    (*params)[it.key()] = it.value().get<std::string>();
  }
  return true;
}

}  // namespace

class RequestStorage::Use {
 public:
  explicit Use(RequestStorage& storage) : storage_(storage) {
    if (storage_.path_.empty()) return;
    try {
      // The user's file: reached without links, made as the user's, its content not trusted.
      storage_.db_ = platform::OpenUntrustedWalSqlite(storage_.path_, kBusyTimeoutMs, 0644);
      sqlite3_create_function(storage_.db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, PowerFunction, nullptr,
                              nullptr);
    } catch (const std::exception& e) {
      // A store that stayed busy past its time-out is off for the run, logged once by the notice.
      if (!platform::SqliteFileUnavailable(storage_.path_)) {
        DebugLog(kLogError, std::string("db open error:") + e.what() + ", path: " + storage_.path_.string());
      }
      storage_.db_.reset();
    }
  }
  ~Use() { storage_.db_.reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  RequestStorage& storage_;
};

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

uint32_t RequestStorage::NowSeconds() const {
  if (clock_) return clock_();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::filesystem::path RequestStorage::GetEventStoreFolder(const std::string& db_path) {
  if (!db_path.empty()) return db_path;
  const std::filesystem::path app_data = platform::FolderPath(platform::Folder::kUserAppData);
  const std::filesystem::path folder = app_data / "Quorvix" / "vantor";
  if (app_data.empty() || !platform::EnsureUserFolder(folder)) return {};
  return folder;
}

std::filesystem::path RequestStorage::GetEventStorePath(const std::string& db_path, const std::string& app_key) {
  const std::filesystem::path folder = GetEventStoreFolder(db_path);
  if (folder.empty()) return {};
  return folder / ("vn_" + app_key + "_0e.db");
}

std::string RequestStorage::MutexName(const std::string& app_key) { return "TVantorClient_" + app_key; }

std::string RequestStorage::BuildRetryBackoffClause(uint32_t now_seconds) {
  return " ( " + std::to_string(now_seconds) +
         " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ";
}

bool RequestStorage::Init(const std::string& db_path, const VantorConfig& config) {
  app_key_ = config.app_key;
  const std::filesystem::path path = GetEventStorePath(db_path, app_key_);
  if (path.empty()) {
    // Never fall back to the working folder: without a folder the store stays off.
    DebugLog(kLogError, "db init error:no folder for the event store, path: ");
    return false;
  }
  path_ = path;
  const Use use(*this);
  if (!db_) DebugLog(kLogError, "db init error:cannot open, path: " + path.string());
  if (!db_ || !CreateTableIfNotExist() || !UpdateRequestState()) {
    path_.clear();
    return false;
  }
  return true;
}

bool RequestStorage::CreateTableIfNotExist() {
  if (!db_) return false;
  try {
    db_->exec(
        "CREATE TABLE IF NOT EXISTS vantor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
        "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
        "INTEGER)");
    SQLite::Statement test(*db_, "SELECT POWER(2, 2)");
    test.executeStep();
    return true;
  } catch (const std::exception& e) {
    DebugLog(kLogError, std::string("db query error:") + e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  if (!db_) return false;
  bool existed = false;
  return Vantor::utils::OpenNamedMutexForProcess(
      MutexName(app_key_),
      [this] {
        try {
          db_->exec("UPDATE vantor_events SET running = 0");
          DebugLog(kLogInfo, "update db state........");
          return true;
        } catch (const std::exception& e) {
          DebugLog(kLogError, std::string("db query error:") + e.what());
          return false;
        }
      },
      &existed);
}

std::vector<int64_t> RequestStorage::Insert(const std::vector<std::shared_ptr<VantorRequest>>& requests,
                                            bool running) {
  const Use use(*this);
  if (!db_) return {};
  std::vector<int64_t> ids;
  ids.reserve(requests.size());
  bool begun = false;
  try {
    db_->exec("BEGIN TRANSACTION");
    begun = true;
    SQLite::Statement insert(*db_,
                             "INSERT INTO vantor_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (const auto& request : requests) {
      const std::string content = ContentOf(request->params);
      insert.bind(1, request->event_code);
      insert.bind(2, request->priority);
      insert.bind(3, static_cast<int64_t>(request->report_count.load()));
      insert.bind(4, request->event_time);
      insert.bind(5, content.data(), static_cast<int>(content.size()));
      insert.bind(6, 0);
      insert.bind(7, running ? 1 : 0);
      insert.exec();
      insert.reset();
      ids.push_back(db_->getLastInsertRowid());
    }
    db_->exec("COMMIT TRANSACTION");
    return ids;
  } catch (const std::exception& e) {
    DebugLog(kLogError, std::string("db query error:") + e.what());
    if (begun) {
      try {
        db_->exec("ROLLBACK TRANSACTION");
      } catch (const std::exception&) {
      }
    }
    return {};
  }
}

bool RequestStorage::RecordRequest(const std::shared_ptr<VantorRequest>& request, bool running, int64_t& id) {
  if (!request) return false;
  const std::vector<int64_t> ids = Insert({request}, running);
  if (ids.empty()) return false;
  id = ids.front();
  return true;
}

bool RequestStorage::RecordRequests(const std::vector<std::shared_ptr<VantorRequest>>& requests, bool running) {
  const std::vector<int64_t> ids = requests.empty() ? std::vector<int64_t>{} : Insert(requests, running);
  for (std::size_t i = 0; i < requests.size(); ++i) requests[i]->id = ids.empty() ? 0 : ids[i];
  return requests.empty() || !ids.empty();
}

bool RequestStorage::DeleteRequest(int64_t id) {
  const Use use(*this);
  if (!db_) return false;
  try {
    SQLite::Statement remove(*db_, "DELETE FROM vantor_events WHERE id=?");
    remove.bind(1, id);
    return remove.exec() == 1;
  } catch (const std::exception& e) {
    DebugLog(kLogError, std::string("db query error:") + e.what());
    return false;
  }
}

bool RequestStorage::UpdateRow(const std::shared_ptr<VantorRequest>& request, bool release) {
  const Use use(*this);
  if (!db_ || !request) return false;
  try {
    const std::string content = ContentOf(request->params);
    SQLite::Statement update(
        *db_, release ? "UPDATE vantor_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, "
                        "running = ? WHERE id=?"
                      : "UPDATE vantor_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? "
                        "WHERE id=?");
    int index = 1;
    update.bind(index++, content.data(), static_cast<int>(content.size()));
    update.bind(index++, static_cast<int64_t>(request->report_count.load()));
    update.bind(index++, static_cast<int64_t>(NowSeconds()));
    if (release) update.bind(index++, 0);
    update.bind(index, request->id);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    DebugLog(kLogError, std::string("db query error:") + e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequest(const std::shared_ptr<VantorRequest>& request) { return UpdateRow(request, false); }

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<VantorRequest>& request) {
  return UpdateRow(request, true);
}

std::vector<std::shared_ptr<VantorRequest>> RequestStorage::LoadPendingRequests() {
  std::vector<std::shared_ptr<VantorRequest>> loaded;
  const Use use(*this);
  if (!db_) return loaded;
  const std::string query =
      "SELECT * FROM vantor_events WHERE running = 0 AND  ( report_count < 10 OR " +
      BuildRetryBackoffClause(NowSeconds()) + " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10";
  bool begun = false;
  try {
    db_->exec("BEGIN TRANSACTION");
    begun = true;
    SQLite::Statement select(*db_, query);
    SQLite::Statement claim(*db_, "UPDATE vantor_events SET running=1 WHERE id=?");
    SQLite::Statement remove(*db_, "DELETE FROM vantor_events WHERE id=?");
    while (select.executeStep()) {
      const int64_t id = select.getColumn(0).getInt64();
      const std::string event_code = select.getColumn(1).getString();
      const SQLite::Column content = select.getColumn(5);
      Vantor::ParamMap params;
      if (!ParamsOf(content.getBlob(), content.getBytes(), &params)) {
        // A row that can never be read back would end every later load; drop it.
        DebugLog(kLogError, "LoadPendingRequests json parse error, removed id: " + std::to_string(id));
        remove.bind(1, id);
        remove.exec();
        remove.reset();
        continue;
      }
      auto request = MakeVantorRequest(event_code, params);
      request->id = id;
      request->priority = static_cast<int32_t>(select.getColumn(2).getInt64());
      request->report_count = static_cast<uint32_t>(select.getColumn(3).getInt64());
      request->event_time = select.getColumn(4).getInt64();
      loaded.push_back(std::move(request));
      claim.bind(1, id);
      claim.exec();
      claim.reset();
    }
    db_->exec("COMMIT TRANSACTION");
    return loaded;
  } catch (const std::exception& e) {
    DebugLog(kLogError, std::string("LoadPendingRequests db error:") + e.what());
    if (begun) {
      try {
        db_->exec("ROLLBACK TRANSACTION");
      } catch (const std::exception&) {
      }
    }
    // Nothing of a rolled-back load is claimed, so nothing of it is handed out.
    return {};
  }
}
