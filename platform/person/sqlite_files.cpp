/*
 * Runs root's SQL statements on a SQLite file and carries them between root and the person's
 * process. Run picks by route: it runs here through RunHere, or turns the path into a place below
 * the data folder, encodes the request and asks the person's process. There, Serve decodes it,
 * runs RunHere below its own data folder and encodes the answer. Each Encode/Decode pair shares
 * one field order and checks the same bounds; DecodeAnswer also checks the answer against the
 * request asked. g_busy and g_told, under one mutex, make a file that stayed busy answer kBusy at
 * once afterwards and be reported only once.
 */
#include "platform/person/sqlite_files.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "platform/file/root_tree.h"
#include "platform/folders.h"
#include "platform/person/fields.h"
#include "platform/thread/mutex.h"

namespace platform::person::sqlite {
namespace {

namespace fs = std::filesystem;

// Atomic, so SetBusyNotice and TellBusy may run on different threads without the mutex; nullptr
// means no notice is given.
std::atomic<BusyNotice> g_notice{nullptr};
Mutex g_busy_mutex;
// Files that stayed busy their whole wait (the person's side), and files told busy (root's side).
std::set<std::string> g_busy GUARDED_BY(g_busy_mutex);
std::set<std::string> g_told GUARDED_BY(g_busy_mutex);

// The analytics store's back-off uses POWER, which Debian's SQLite may lack.
void Power(sqlite3_context* context, int, sqlite3_value** args) {
  // Registered with exactly two arguments, so SQLite always passes two and the count is not
  // checked.
  sqlite3_result_double(context, std::pow(sqlite3_value_double(args[0]), sqlite3_value_double(args[1])));
}

bool OneStep(std::string_view step) {
  // Refuses empty steps, ".", ".." and embedded NULs, so a doubled or trailing slash also fails.
  return !step.empty() && step != "." && step != ".." && step.find('\0') == std::string_view::npos;
}

// A place below the data folder: a few plain steps, never upwards.
bool GoodPlace(std::string_view place) {
  if (place.empty() || place.size() > kMaxNameBytes) return false;
  std::size_t steps = 0;
  // Running to size() inclusive checks the step after the last slash: "a/b" checks "a", then "b"
  // (slash clamped to 3), and ends with at 4; "a/b/" ends on an empty step and fails.
  for (std::size_t at = 0; at <= place.size();) {
    const std::size_t slash = std::min(place.find('/', at), place.size());
    if (!OneStep(place.substr(at, slash - at)) || ++steps > kMaxNameSteps) return false;
    at = slash + 1;
  }
  return true;
}

std::optional<std::string> PlaceBelow(const fs::path& folder, const fs::path& file) {
  if (folder.empty() || !folder.is_absolute() || !file.is_absolute()) return std::nullopt;
  // With folder /d and file /d/a/x.db this gives "a/x.db"; a file outside gives a ".." step and
  // the folder itself gives ".", both refused by GoodPlace.
  const fs::path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  std::string place;
  for (const fs::path& step : relative) {
    if (!place.empty()) place += '/';
    place += step.native();
  }
  if (!GoodPlace(place)) return std::nullopt;
  return place;
}

bool Fits(const Value& value) { return value.bytes.size() <= kMaxValueBytes; }

bool Fits(const Statement& s) {
  if (s.sql.empty() || s.sql.size() > kMaxSqlBytes || s.params.size() > kMaxParams || s.max_rows > kMaxRows) {
    return false;
  }
  for (const Value& value : s.params) {
    if (!Fits(value)) return false;
  }
  return true;
}

void PutValue(FieldWriter& w, const Value& value) {
  w.U32(static_cast<uint32_t>(value.kind));
  if (value.kind == Value::Kind::kInteger) w.I64(value.integer);
  // The kind always goes first as a U32; Null adds nothing after it, matching TakeValue.
  if (value.kind == Value::Kind::kText || value.kind == Value::Kind::kBlob) w.Text(value.bytes);
}

std::optional<Value> TakeValue(FieldReader& in) {
  const std::optional<uint32_t> kind = in.U32();
  // Kinds run from 0 to 3, so any larger number is refused before the cast.
  if (!kind || *kind > static_cast<uint32_t>(Value::Kind::kBlob)) return std::nullopt;
  Value value;
  value.kind = static_cast<Value::Kind>(*kind);
  if (value.kind == Value::Kind::kInteger) {
    const std::optional<int64_t> integer = in.I64();
    if (!integer) return std::nullopt;
    value.integer = *integer;
  } else if (value.kind != Value::Kind::kNull) {
    const std::optional<std::string_view> bytes = in.Text();
    if (!bytes || bytes->size() > kMaxValueBytes) return std::nullopt;
    value.bytes.assign(*bytes);
  }
  return value;
}

Value ColumnValue(SQLite::Statement& statement, int index) {
  const SQLite::Column column = statement.getColumn(index);
  switch (column.getType()) {
    case SQLITE_INTEGER: return Value::Integer(column.getInt64());
    case SQLITE_NULL: return Value{};
    case SQLITE_BLOB: {
      const void* data = column.getBlob();
      const int size = column.getBytes();
      // getBlob may give null for an empty blob, and the length is then taken as 0.
      return Value::Blob(std::string(static_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0));
    }
    default: {  // text, and a float as its text
      const char* text = column.getText();
      const int size = column.getBytes();
      return Value::Text(std::string(text, static_cast<std::size_t>(size)));
    }
  }
}

void Bind(SQLite::Statement& statement, const std::vector<Value>& params) {
  // Parameters are bound by position from 1, so params[0] fills ?1.
  int index = 1;
  for (const Value& value : params) {
    switch (value.kind) {
      case Value::Kind::kNull: statement.bind(index); break;
      case Value::Kind::kInteger: statement.bind(index, value.integer); break;
      case Value::Kind::kText: statement.bind(index, value.bytes); break;
      // Bound with an explicit length, so a blob may hold NUL bytes.
      case Value::Kind::kBlob: statement.bind(index, value.bytes.data(), static_cast<int>(value.bytes.size())); break;
    }
    ++index;
  }
}

// The connection of one request on the person's own file, distrusting its schema.
std::unique_ptr<SQLite::Database> Connect(const fs::path& file) {
  // The third argument is SQLiteCpp's busy timeout: a locked file is waited on kBusyWaitMs before
  // SQLITE_BUSY.
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               kBusyWaitMs);
  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},       {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},  {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
      {SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1},
  };
  for (const auto& [setting, value] : settings) {
    int now = -1;
    // Each setting is read back through `now`; any that does not hold fails the open, which
    // RunHere answers as kFailed.
    if (sqlite3_db_config(db->getHandle(), setting, value, &now) != SQLITE_OK || now != value) {
      throw SQLite::Exception("connection settings refused", SQLITE_CANTOPEN);
    }
  }
  // Registered on this connection only, so every connection made here gets its own POWER.
  sqlite3_create_function(db->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, Power, nullptr, nullptr);
  // Exclusive before the first read: the wal-index is then kept in this connection's memory.
  db->exec("PRAGMA locking_mode=EXCLUSIVE");
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  return db;
}

// The statements on `file`, with this process's own rights.
Answer RunHere(const fs::path& file, const Request& request) {
  Answer answer;
  // The bounds are checked again here because direct and root-tree runs never pass through
  // DecodeRequest.
  if (request.statements.size() > kMaxStatements) return Answer{kRefused, {}};
  for (const Statement& s : request.statements) {
    if (!Fits(s)) return Answer{kRefused, {}};
  }
  {
    MutexLock lock(g_busy_mutex);
    // A file that already stayed busy once answers at once, without another wait.
    if (g_busy.count(file.string()) != 0) return Answer{kBusy, {}};
  }
  std::error_code error;
  // The error is dropped: if the folder is still missing, opening fails and the catch answers
  // kFailed.
  fs::create_directories(file.parent_path(), error);
  try {
    const std::unique_ptr<SQLite::Database> db = Connect(file);
    // IMMEDIATE takes the write lock before any statement, so a busy file fails before anything
    // runs.
    if (request.transaction) db->exec("BEGIN IMMEDIATE");
    for (const Statement& s : request.statements) {
      SQLite::Statement statement(*db, s.sql);
      Bind(statement, s.params);
      Result result;
      while (statement.executeStep()) {
        // Rows past max_rows are stepped but not kept; with max_rows 0 none are returned.
        if (result.rows.size() >= s.max_rows) continue;  // a statement without rows runs to its end
        const int columns = statement.getColumnCount();
        // A size throw carries SQLITE_TOOBIG, so the catch answers kFailed, not kBusy.
        if (columns > static_cast<int>(kMaxColumns)) throw SQLite::Exception("too many columns", SQLITE_TOOBIG);
        std::vector<Value>& row = result.rows.emplace_back();
        for (int column = 0; column < columns; ++column) {
          row.push_back(ColumnValue(statement, column));
          if (!Fits(row.back())) throw SQLite::Exception("value too large", SQLITE_TOOBIG);
        }
      }
      // Read from the connection right after each statement, so each result has its own counts.
      result.changes = db->getChanges();
      result.last_id = db->getLastInsertRowid();
      answer.results.push_back(std::move(result));
    }
    if (request.transaction) db->exec("COMMIT");  // else rolled back as the connection closes
    return answer;
  } catch (const SQLite::Exception& e) {
    // Masking to the low byte maps extended codes to their primary code: SQLITE_BUSY_RECOVERY
    // (261) becomes 5, SQLITE_BUSY.
    if ((e.getErrorCode() & 0xff) != SQLITE_BUSY) return Answer{kFailed, {}};
    MutexLock lock(g_busy_mutex);
    // Remembered for this process's lifetime, so later requests on the file answer kBusy at once.
    g_busy.insert(file.string());
    return Answer{kBusy, {}};
  } catch (const std::exception&) {
    return Answer{kFailed, {}};
  }
}

}  // namespace

std::optional<std::string> EncodeRequest(const Request& r) {
  if (!GoodPlace(r.file) || r.statements.empty() || r.statements.size() > kMaxStatements) return std::nullopt;
  FieldWriter w;
  // Field order: file, transaction flag as 0 or 1, statement count, then per statement its SQL,
  // max_rows, parameter count and values; DecodeRequest reads the same order.
  w.Text(r.file).U32(r.transaction ? 1 : 0).U32(static_cast<uint32_t>(r.statements.size()));
  for (const Statement& s : r.statements) {
    if (!Fits(s)) return std::nullopt;
    w.Text(s.sql).U32(s.max_rows).U32(static_cast<uint32_t>(s.params.size()));
    for (const Value& value : s.params) PutValue(w, value);
  }
  std::string out = w.Take();
  // Keeps the encoded bytes 64 under the record bound, so the record that carries them, with its
  // own head, still fits.
  if (out.size() > kMaxRecordBytes - 64) return std::nullopt;
  return out;
}

std::optional<Request> DecodeRequest(std::string_view bytes) {
  if (bytes.size() > kMaxRecordBytes) return std::nullopt;
  FieldReader in(bytes);
  Request r;
  const std::optional<std::string_view> file = in.Text();
  if (!file || !GoodPlace(*file)) return std::nullopt;
  r.file.assign(*file);
  const std::optional<uint32_t> transaction = in.U32();
  const std::optional<uint32_t> count = in.U32();
  // The flag must be 0 or 1, and the count from 1 to kMaxStatements.
  if (!transaction || *transaction > 1 || !count || *count == 0 || *count > kMaxStatements) return std::nullopt;
  r.transaction = *transaction == 1;
  for (uint32_t i = 0; i < *count; ++i) {
    Statement& s = r.statements.emplace_back();
    const std::optional<std::string_view> sql = in.Text();
    const std::optional<uint32_t> max_rows = in.U32();
    const std::optional<uint32_t> params = in.U32();
    if (!sql || sql->empty() || sql->size() > kMaxSqlBytes || !max_rows || *max_rows > kMaxRows || !params ||
        *params > kMaxParams) {
      return std::nullopt;
    }
    s.sql.assign(*sql);
    s.max_rows = *max_rows;
    for (uint32_t p = 0; p < *params; ++p) {
      std::optional<Value> value = TakeValue(in);
      if (!value) return std::nullopt;
      s.params.push_back(std::move(*value));
    }
  }
  // A failed read or any trailing byte refuses the whole request.
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return r;
}

std::string EncodeAnswer(const Answer& a) {
  FieldWriter w;
  // Any status other than kOk carries no bytes, which DecodeAnswer expects.
  if (a.status != kOk) return w.Take();
  w.U32(static_cast<uint32_t>(a.results.size()));
  for (const Result& result : a.results) {
    // The column count comes from the first row; a shorter row is padded with Null values and a
    // longer one is cut.
    const std::size_t columns = result.rows.empty() ? 0 : result.rows.front().size();
    w.I64(result.changes).I64(result.last_id).U32(static_cast<uint32_t>(result.rows.size()));
    w.U32(static_cast<uint32_t>(columns));
    for (const std::vector<Value>& row : result.rows) {
      for (std::size_t c = 0; c < columns; ++c) PutValue(w, c < row.size() ? row[c] : Value{});
    }
  }
  return w.Take();
}

std::optional<Answer> DecodeAnswer(const Request& asked, long status, std::string_view bytes) {
  // kUnavailable is not accepted here; Run returns it before decoding.
  if ((status != kOk && status != kBusy && status != kFailed && status != kRefused) ||
      bytes.size() > kMaxRecordBytes) {
    return std::nullopt;
  }
  FieldReader in(bytes);
  Answer a;
  a.status = status;
  if (status == kOk) {
    const std::optional<uint32_t> count = in.U32();
    // There must be exactly one result per statement asked.
    if (!count || *count != asked.statements.size()) return std::nullopt;
    for (const Statement& s : asked.statements) {
      Result& result = a.results.emplace_back();
      const std::optional<int64_t> changes = in.I64();
      const std::optional<int64_t> last_id = in.I64();
      const std::optional<uint32_t> rows = in.U32();
      const std::optional<uint32_t> columns = in.U32();
      // Refuses more rows than the statement asked for, e.g. any row when max_rows is 0. Also
      // refuses negative changes, too many columns, or rows with no columns.
      if (!changes || !last_id || !rows || !columns || *changes < 0 || *rows > s.max_rows || *columns > kMaxColumns ||
          (*rows > 0 && *columns == 0)) {
        return std::nullopt;
      }
      result.changes = *changes;
      result.last_id = *last_id;
      for (uint32_t i = 0; i < *rows; ++i) {
        std::vector<Value>& row = result.rows.emplace_back();
        for (uint32_t c = 0; c < *columns; ++c) {
          std::optional<Value> value = TakeValue(in);
          if (!value) return std::nullopt;
          row.push_back(std::move(*value));
        }
      }
    }
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return a;
}

person::Answer Serve(std::string_view bytes) {
  const std::optional<Request> request = DecodeRequest(bytes);
  // An empty folder, like a request that fails to decode, leaves the answer kRefused.
  const fs::path folder = FolderPath(Folder::kUserAppData);
  Answer answer{kRefused, {}};
  // DecodeRequest already required a good place, so the joined path stays below the folder.
  if (request && !folder.empty()) answer = RunHere(folder / request->file, *request);
  return person::Answer{answer.status, EncodeAnswer(answer)};
}

std::optional<Answer> Run(const fs::path& file, Request request) {
  const Route route = RouteToPersonsSpace();
  std::optional<Answer> answer;
  if (route == Route::kDirect) {
    answer = RunHere(file, request);
  } else if (const std::optional<std::string> place = PlaceBelow(FolderPath(Folder::kUserAppData), file)) {
    request.file = *place;
    const std::optional<std::string> record = EncodeRequest(request);
    if (!record) return std::nullopt;
    const person::Answer got = AskOrUnavailable(Service::kDatabase, *record);
    if (got.status == kUnavailable) return Answer{kUnavailable, {}};
    // The person's answer is checked against the request; if it breaks a rule, Run returns
    // nothing.
    answer = DecodeAnswer(request, got.status, got.bytes);
  } else if (file.is_absolute() && RootFolder::Make(file.parent_path(), 0755)) {
    // Root's own file, in a tree only root can change.
    answer = RunHere(file, request);
  }
  // The first busy answer is reported through TellBusy with the full wait; a file that matches no
  // branch returns nothing.
  if (answer && answer->status == kBusy) TellBusy(file, kBusyWaitMs);
  return answer;
}

void SetBusyNotice(BusyNotice notice) { g_notice.store(notice); }

void TellBusy(const fs::path& file, int waited_ms) {
  {
    MutexLock lock(g_busy_mutex);
    // A second insert finds the file already told and returns without a notice.
    if (!g_told.insert(file.string()).second) return;
  }
  // The notice is called outside the lock, and only if one was set.
  if (const BusyNotice notice = g_notice.load()) notice(file.string(), waited_ms);
}

}  // namespace platform::person::sqlite
