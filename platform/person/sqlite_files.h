// SQLite files of the person's: statements run on a database file below the person's data folder
// (FolderPath(kUserAppData)) with the person's own rights. Root's callers (the installer's local
// tables, the analytics event store) write their own constant SQL and bind every value; the
// request names the file by its place below the data folder, so it cannot reach a file
// elsewhere, and its SQL is root's text, never the person's.
//
// Run picks the way by the route (person.h): kPerson asks the person's process (service
// kDatabase), kDirect runs the statements in this process (which is the person), kUnavailable
// runs nothing and answers kUnavailable. A file outside the data folder is run here only when this
// process is the person, or when it is root's own, in a folder that passes the root-only rule
// (root_tree.h).
//
// Each request opens its own connection and closes it when done, in WAL mode with exclusive
// locking (the wal-index stays in the connection's memory, no "-shm" file is mapped), so the
// product's other programs open the file between requests. The connection distrusts the file's
// schema (defensive, no triggers or views). A file locked by another program is waited on
// kBusyWaitMs, once per run: a file that stayed busy that long answers kBusy at once from then on.
// Statements of a request marked `transaction` go in together or not at all.
//
// Both records are bounded (the version is the frame's, records.h): the file's name, each SQL text, parameter and value,
// the number of statements, parameters, rows and columns. An answer is the person's data: its
// status must be one listed here, it carries one result per statement asked, rows only for a
// statement that asked for them and never more than it asked, and every size is checked before
// anything is taken. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/person/person.h"

namespace platform::person::sqlite {

inline constexpr std::size_t kMaxNameBytes = 1024;      // the file's place below the data folder
inline constexpr std::size_t kMaxNameSteps = 8;
inline constexpr std::size_t kMaxSqlBytes = 4096;       // root's statements are a few lines
inline constexpr std::size_t kMaxStatements = 1024;     // a batch of events in one transaction
inline constexpr std::size_t kMaxParams = 16;
inline constexpr std::size_t kMaxValueBytes = 1 << 20;  // one parameter or one cell
inline constexpr uint32_t kMaxRows = 256;               // rows one statement may answer
inline constexpr std::size_t kMaxColumns = 16;
// Under the person's process's request bound, so a wait on a lock never ends the process.
inline constexpr int kBusyWaitMs = 2000;

// The answer's status.
inline constexpr long kOk = 0;
inline constexpr long kBusy = 16;     // EBUSY: another program holds the file (now or earlier)
inline constexpr long kFailed = 5;    // EIO: the file could not be opened, or a statement failed
inline constexpr long kRefused = 22;  // EINVAL: the request broke a rule above
inline constexpr long kUnavailable = person::kUnavailable;  // the person's space is unavailable

struct Value {
  enum class Kind : uint8_t { kNull = 0, kInteger = 1, kText = 2, kBlob = 3 };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  std::string bytes;  // kText, kBlob

  static Value Integer(int64_t v) { return {Kind::kInteger, v, {}}; }
  static Value Text(std::string v) { return {Kind::kText, 0, std::move(v)}; }
  static Value Blob(std::string v) { return {Kind::kBlob, 0, std::move(v)}; }
  bool operator==(const Value&) const = default;
};

struct Statement {
  std::string sql;            // root's own constant text: one statement
  std::vector<Value> params;  // bound as ?1, ?2, ...
  uint32_t max_rows = 0;      // rows wanted back (at most kMaxRows); 0: none, it runs to its end
};

struct Request {
  std::string file;  // below the data folder, '/'-separated steps ("Quorvix/Kestrim/db/x.db")
  bool transaction = false;
  std::vector<Statement> statements;
};

struct Result {
  int64_t changes = 0;    // rows changed by the statement
  int64_t last_id = 0;    // the connection's last inserted row id after it
  std::vector<std::vector<Value>> rows;
  bool operator==(const Result&) const = default;
};

struct Answer {
  long status = kOk;
  std::vector<Result> results;  // one per statement when kOk, else none
};

// Runs `request` on `file` (absolute) as described above. kUnavailable as the status when the
// person's space is unavailable; nothing when `file` may not be reached this way or the answer
// broke the rules; else the answer, whose status says whether the statements ran.
std::optional<Answer> Run(const std::filesystem::path& file, Request request);

// Tells once per file that it stayed busy and is skipped for the run: the one notice of a user's
// SQLite file given up (these files and the user hive). Set by the run's log.
using BusyNotice = void (*)(const std::string& file, int waited_ms);
void SetBusyNotice(BusyNotice notice);
void TellBusy(const std::filesystem::path& file, int waited_ms);

// The records (Request::file is the place below the data folder).
std::optional<std::string> EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::string_view bytes);
std::string EncodeAnswer(const Answer& answer);
std::optional<Answer> DecodeAnswer(const Request& asked, long status, std::string_view bytes);

// The person's side of service kDatabase.
person::Answer Serve(std::string_view request);

}  // namespace platform::person::sqlite
