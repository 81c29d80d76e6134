/*
 * Keeps analytics requests in the SQLite table vantor_events. Each public method becomes one batch
 * of statements handed to Run, which goes through sqlite::Run on path_ and returns nothing on a
 * busy or non-OK status. Init sets path_, creates the table and then clears every row's running
 * flag; any failure clears path_, so every later Run returns nothing at once. Params are stored as
 * a JSON object by ContentOf and read back by ParamsOf. A row's running flag marks it as claimed:
 * a load sets it in the same statement that reads the row, and UpdateFailedRequest and the reset
 * in Init clear it again.
 */
#include "vantor_sdk/src/report/storage/request_storage.h"

#include <chrono>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/utils/shared_process_mutex.h"
#include "vantor_sdk/src/report/vantor_request.h"
#include "kits/jsonio/bounded_parse.h"

namespace sqlite = platform::person::sqlite;

namespace {

using Vantor::DebugLog;
using Vantor::kLogError;
using Vantor::kLogInfo;

using sqlite::Value;

// Compact JSON object, keys in byte order, non-ASCII as UTF-8; invalid UTF-8 is replaced by
// U+FFFD instead of failing the write.
std::string ContentOf(const Vantor::ParamMap& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  // Indent -1 gives no whitespace at all, and the replace handler keeps a bad byte from throwing;
  // for example {b:"2", a:"x"} is written as {"a":"x","b":"2"}.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored content back as params; false unless it is a JSON object of strings.
bool ParamsOf(std::string_view text, Vantor::ParamMap* params) {
  nlohmann::json parsed = jsonio::ParseBoundedOrDiscarded(text);
  // A parse failure, or a top-level array, number or string, gives false with params untouched.
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // Returns at the first non-string value, so params may already hold earlier keys; {"a":1}
    // gives false because numbers are not converted, and the caller discards the map.
    if (!it.value().is_string()) return false;
    (*params)[it.key()] = it.value().get<std::string>();
  }
  return true;
}

}  // namespace

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

uint32_t RequestStorage::NowSeconds() const {
  // The test clock, when set, replaces the wall clock; the system time is cut to 32 bits, the form
  // that last_upload_failed_time and the back-off clause compare.
  if (clock_) return clock_();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::filesystem::path RequestStorage::GetEventStoreFolder(const std::string& db_path) {
  // An explicit db_path is used as given, neither created nor checked.
  if (!db_path.empty()) return db_path;
  const std::filesystem::path app_data = platform::FolderPath(platform::Folder::kUserAppData);
  const std::filesystem::path folder = app_data / "Quorvix" / "vantor";
  // Both an empty app-data path and a folder that cannot be made give empty, which turns the store
  // off in Init.
  if (app_data.empty() || !platform::EnsureUserFolder(folder)) return {};
  return folder;
}

std::filesystem::path RequestStorage::GetEventStorePath(const std::string& db_path, const std::string& app_key) {
  const std::filesystem::path folder = GetEventStoreFolder(db_path);
  if (folder.empty()) return {};
  // For example, app key "abc" gives <folder>/vn_abc_0e.db.
  return folder / ("vn_" + app_key + "_0e.db");
}

std::string RequestStorage::MutexName(const std::string& app_key) { return "TVantorClient_" + app_key; }

std::string RequestStorage::BuildRetryBackoffClause(uint32_t now_seconds) {
  // With now 1000 and report_count 12, the row qualifies once (1000 - last_upload_failed_time) >
  // (12 - 2)^2 = 100; counts 10 and 11 need more than 64 and 81 seconds.
  return " ( " + std::to_string(now_seconds) +
         " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ";
}

std::optional<std::vector<sqlite::Result>> RequestStorage::Run(std::vector<sqlite::Statement> statements,
                                                               bool transaction) const {
  // With the store off, no statement runs and callers see a failure.
  if (path_.empty()) return std::nullopt;
  std::optional<sqlite::Answer> answer = sqlite::Run(path_, {{}, transaction, std::move(statements)});
  // A store that stayed busy past its wait is off for the run, told once by the busy notice.
  if (answer && answer->status == sqlite::kBusy) return std::nullopt;
  if (!answer || answer->status != sqlite::kOk) {
    DebugLog(kLogError, "db query error:status " + std::to_string(answer ? answer->status : -1L) +
                            ", path: " + path_.string());
    return std::nullopt;
  }
  // Holds one result per statement, in the order the statements were given.
  return std::move(answer->results);
}

bool RequestStorage::Init(const std::string& db_path, const VantorConfig& config) {
  // app_key_ is set first because UpdateRequestState builds the mutex name from it.
  app_key_ = config.app_key;
  const std::filesystem::path path = GetEventStorePath(db_path, app_key_);
  if (path.empty()) {
    // Never fall back to the working folder: without a folder the store stays off.
    DebugLog(kLogError, "db init error:no folder for the event store, path: ");
    return false;
  }
  // path_ must be set before CreateTableIfNotExist, since Run reads it.
  path_ = path;
  if (!CreateTableIfNotExist()) {
    DebugLog(kLogError, "db init error:cannot open, path: " + path.string());
    path_.clear();
    return false;
  }
  if (!UpdateRequestState()) {
    path_.clear();
    return false;
  }
  return true;
}

bool RequestStorage::CreateTableIfNotExist() {
  // The table creation and the POWER probe run in one request; if POWER, which the back-off clause
  // relies on, is unavailable, Init fails here.
  return Run({{"CREATE TABLE IF NOT EXISTS vantor_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,"
               "priority INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time "
               "INTEGER,running INTEGER)",
               {},
               0},
              {"SELECT POWER(2, 2)", {}, 1}})
      .has_value();
}

bool RequestStorage::UpdateRequestState() {
  if (path_.empty()) return false;
  bool existed = false;
  return Vantor::utils::OpenNamedMutexForProcess(
      MutexName(app_key_),
      [this] {
        // Releases every claim, so rows left claimed by an earlier run can be loaded again; this
        // result becomes Init's result.
        if (!Run({{"UPDATE vantor_events SET running = 0", {}, 0}})) return false;
        DebugLog(kLogInfo, "update db state........");
        return true;
      },
      &existed);
}

std::vector<int64_t> RequestStorage::Insert(const std::vector<std::shared_ptr<VantorRequest>>& requests,
                                            bool running) {
  std::vector<sqlite::Statement> inserts;
  inserts.reserve(requests.size());
  for (const auto& request : requests) {
    // Each request gets one INSERT with bound values; last_upload_failed_time starts at 0, and
    // running set to 1 keeps a load from handing out the row again.
    inserts.push_back({"INSERT INTO vantor_events (event_code, priority, report_count, event_time, event_content, "
                       "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {Value::Text(request->event_code), Value::Integer(request->priority),
                        Value::Integer(request->report_count.load()), Value::Integer(request->event_time),
                        Value::Blob(ContentOf(request->params)), Value::Integer(0), Value::Integer(running ? 1 : 0)},
                       0});
  }
  // Runs as one transaction, so a failure stores none of the batch.
  const auto results = Run(std::move(inserts), true);
  if (!results) return {};
  // The ids are the person's data: each insert made one row of its own.
  std::vector<int64_t> ids;
  for (const sqlite::Result& result : *results) {
    // Any result other than one new row per insert, with positive and strictly increasing ids,
    // rejects the whole batch; for example, ids 5, 6, 6 give {}.
    if (result.changes != 1 || result.last_id <= 0 || (!ids.empty() && result.last_id <= ids.back())) return {};
    ids.push_back(result.last_id);
  }
  return ids;
}

bool RequestStorage::RecordRequest(const std::shared_ptr<VantorRequest>& request, bool running, int64_t& id) {
  if (!request) return false;
  const std::vector<int64_t> ids = Insert({request}, running);
  if (ids.empty()) return false;
  id = ids.front();
  return true;
}

bool RequestStorage::RecordRequests(const std::vector<std::shared_ptr<VantorRequest>>& requests, bool running) {
  // An empty batch never touches the store and counts as success. Otherwise ids[i] belongs to
  // requests[i] because Insert keeps statement order.
  const std::vector<int64_t> ids = requests.empty() ? std::vector<int64_t>{} : Insert(requests, running);
  for (std::size_t i = 0; i < requests.size(); ++i) requests[i]->id = ids.empty() ? 0 : ids[i];
  return requests.empty() || !ids.empty();
}

bool RequestStorage::DeleteRequest(int64_t id) {
  const auto results = Run({{"DELETE FROM vantor_events WHERE id=?", {Value::Integer(id)}, 0}});
  // True only when exactly one row went; an unknown id, such as 0, gives false.
  return results && results->front().changes == 1;
}

bool RequestStorage::UpdateRow(const std::shared_ptr<VantorRequest>& request, bool release) {
  if (!request) return false;
  // Values are bound in column order, with running only when release is set, then id for the
  // WHERE: release gives (content, count, now, 0, id).
  std::vector<Value> params = {Value::Blob(ContentOf(request->params)), Value::Integer(request->report_count.load()),
                               Value::Integer(NowSeconds())};
  if (release) params.push_back(Value::Integer(0));
  params.push_back(Value::Integer(request->id));
  return Run({{release ? "UPDATE vantor_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, "
                         "running = ? WHERE id=?"
                       : "UPDATE vantor_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? "
                         "WHERE id=?",
               std::move(params), 0}})
      .has_value();
}

// Keeps the row claimed (running stays 1) while the worker retries it, but still stamps the
// failure time.
bool RequestStorage::UpdateRequest(const std::shared_ptr<VantorRequest>& request) { return UpdateRow(request, false); }

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<VantorRequest>& request) {
  // Also sets running to 0, so a later load can pick the row up under the back-off rule.
  return UpdateRow(request, true);
}

// Rows qualify when unclaimed and either below 10 attempts or past their back-off. At most
// kLoadRows are taken, highest priority first, then oldest id, and all are claimed in the same
// transaction.
std::vector<std::shared_ptr<VantorRequest>> RequestStorage::LoadPendingRequests() {
  // The next rows are claimed in the same statement that reads them, so no other program of
  // the person's loads them too.
  const auto results =
      Run({{"UPDATE vantor_events SET running=1 WHERE id IN (SELECT id FROM vantor_events WHERE running = 0 AND  ( "
            "report_count < 10 OR " +
                BuildRetryBackoffClause(NowSeconds()) +
                " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT " + std::to_string(kLoadRows) +
                ") RETURNING id, event_code, priority, report_count, event_time, event_content",
            {},
            kLoadRows}},
          true);
  // A failed or busy store loads nothing.
  if (!results) return {};
  std::vector<std::shared_ptr<VantorRequest>> loaded;
  std::vector<sqlite::Statement> removals;
  for (const std::vector<Value>& row : results->front().rows) {
    // A row without an integer id cannot be deleted by id, so it is skipped and stays claimed
    // until the next reset.
    if (row.size() != 6 || row[0].kind != Value::Kind::kInteger) continue;
    const int64_t id = row[0].integer;
    const bool numbers = row[2].kind == Value::Kind::kInteger && row[3].kind == Value::Kind::kInteger &&
                         row[4].kind == Value::Kind::kInteger;
    // Content may come back as blob or text; both carry the JSON bytes read below.
    const bool texts = row[1].kind == Value::Kind::kText &&
                       (row[5].kind == Value::Kind::kBlob || row[5].kind == Value::Kind::kText);
    Vantor::ParamMap params;
    if (!numbers || !texts || !ParamsOf(row[5].bytes, &params)) {
      // A row that can never be read back would end every later load; drop it.
      DebugLog(kLogError, "LoadPendingRequests json parse error, removed id: " + std::to_string(id));
      removals.push_back({"DELETE FROM vantor_events WHERE id=?", {Value::Integer(id)}, 0});
      continue;
    }
    auto request = MakeVantorRequest(row[1].bytes, params);
    request->id = id;
    request->priority = static_cast<int32_t>(row[2].integer);
    // The stored integers are narrowed to the request's field types.
    request->report_count = static_cast<uint32_t>(row[3].integer);
    request->event_time = row[4].integer;
    loaded.push_back(std::move(request));
  }
  // Removals run together after all rows were read; their result is not used.
  if (!removals.empty()) Run(std::move(removals), true);
  // RETURNING gives no order: the load's own.
  std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    if (a->id != b->id) return a->id < b->id;
    return a->report_count.load() > b->report_count.load();
  });
  return loaded;
}
