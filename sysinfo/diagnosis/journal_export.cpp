/*
 * Reads journal entries through libsystemd, loaded on first use as a table of functions, and turns
 * each entry into a text line. ReadJournalText opens the system journal, the user's entries
 * matched by _UID, or a sandbox directory. It walks back from the tail, collecting the newest
 * entries until the start time, the byte bound or the entry cap stops it, then joins them oldest
 * first. FormatJournalEntry builds each line from raw "NAME=value" fields, stamping local time
 * with milliseconds and replacing control characters.
 */
#include "sysinfo/diagnosis/journal_export.h"

#include <systemd/sd-journal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log/logger.h"
#include "platform/identity.h"
#include "platform/library/on_demand_library.h"

namespace sysinfo {
namespace {

// Ends the walk after a million entries, even when the byte bound has not been reached.
constexpr size_t kMaxEntries = 1000000;

// libsystemd is opened when a journal is first read (a diagnosis), not at every start.
#define KESTRIM_JOURNAL_FUNCTIONS(X) \
  X(sd_journal_add_match) \
  X(sd_journal_close) \
  X(sd_journal_get_data) \
  X(sd_journal_get_realtime_usec) \
  X(sd_journal_open) \
  X(sd_journal_open_directory) \
  X(sd_journal_previous) \
  X(sd_journal_seek_tail) \
  X(sd_journal_set_data_threshold)
KESTRIM_LIBRARY_TABLE(JournalApi, KESTRIM_JOURNAL_FUNCTIONS)

constinit platform::OnDemandLibrary<JournalApi> g_systemd("libsystemd.so.0");

// The table; nothing when libsystemd cannot be used, which the log says once.
const JournalApi* LoadJournal() {
  const JournalApi* api = g_systemd.Load();
  static std::atomic<bool> logged{false};
  // exchange lets only the first failing call log; later failures return null silently.
  if (api == nullptr && !logged.exchange(true)) base::WriteLogLine("journal cannot be read: {}", g_systemd.Failure());
  return api;
}

// The field's data as sd-journal hands it: "NAME=value".
std::string_view Field(const JournalApi& lib, sd_journal* j, const char* name) {
  const void* data = nullptr;
  size_t length = 0;
  // A missing field or a read error gives an empty view, which ValueOf turns into an empty value.
  if (lib.sd_journal_get_data(j, name, &data, &length) < 0) return {};
  return std::string_view(static_cast<const char*>(data), length);
}

void AppendClean(std::string* out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 other than tab, and 0x7f, become '?'; bytes from 0x80 up pass unchanged, so
    // UTF-8 text stays intact. E.g. "a\nb" becomes "a?b".
    out->push_back((u < 0x20 && c != '\t') || u == 0x7f ? '?' : c);
  }
}

std::string_view ValueOf(std::string_view field) {
  const size_t eq = field.find('=');
  // "_PID=42" gives "42"; a field without '=' gives an empty value.
  return eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
}

std::string FormatEntry(const JournalApi& lib, sd_journal* j, uint64_t usec) {
  JournalFields fields;
  fields.hostname = Field(lib, j, "_HOSTNAME");
  fields.identifier = Field(lib, j, "SYSLOG_IDENTIFIER");
  fields.comm = Field(lib, j, "_COMM");
  fields.pid = Field(lib, j, "_PID");
  fields.message = Field(lib, j, "MESSAGE");
  return FormatJournalEntry(usec, fields);
}

sd_journal* Open(const JournalApi& lib, JournalScope scope, uid_t uid) {
  sd_journal* j = nullptr;
  // In a sandbox only that directory is opened, without scope flags; for kUser the _UID match
  // below still applies.
  if (const auto root = platform::SandboxRoot()) {
    const std::string dir = (*root / "var/log/journal").string();
    if (lib.sd_journal_open_directory(&j, dir.c_str(), 0) < 0) return nullptr;
  } else {
    // kUser sets no SD_JOURNAL_SYSTEM, so every local journal file is opened and the _UID match
    // filters it.
    const int flags = SD_JOURNAL_LOCAL_ONLY | (scope == JournalScope::kSystem ? SD_JOURNAL_SYSTEM : 0);
    if (lib.sd_journal_open(&j, flags) < 0) return nullptr;
  }
  if (scope == JournalScope::kUser) {
    const std::string match = "_UID=" + std::to_string(uid);
    // Closed here because the caller receives null and so never closes it.
    if (lib.sd_journal_add_match(j, match.data(), match.size()) < 0) {
      lib.sd_journal_close(j);
      return nullptr;
    }
  }
  return j;
}

}  // namespace

std::string FormatJournalEntry(uint64_t usec, const JournalFields& fields) {
  // E.g. usec 1,700,000,123,456 gives second 1,700,000,123, and the milliseconds below are
  // 1,700,000,123 % 1000 = 123, written ".123 ".
  const time_t seconds = static_cast<time_t>(usec / 1000000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[48];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, n);
  char millis[8];
  snprintf(millis, sizeof millis, ".%03u ", static_cast<unsigned>(usec / 1000 % 1000));
  line += millis;
  AppendClean(&line, ValueOf(fields.hostname));
  line += ' ';
  std::string_view ident = ValueOf(fields.identifier);
  // Falls back to _COMM when SYSLOG_IDENTIFIER is absent or empty.
  if (ident.empty()) ident = ValueOf(fields.comm);
  AppendClean(&line, ident);
  const std::string_view pid = ValueOf(fields.pid);
  // Brackets are written only when a pid is present.
  if (!pid.empty()) {
    line += '[';
    AppendClean(&line, pid);
    line += ']';
  }
  line += ": ";
  AppendClean(&line, ValueOf(fields.message));
  line += '\n';
  return line;
}

std::string ReadJournalText(JournalScope scope, uid_t uid, uint64_t since_us, uint64_t max_bytes) {
  const JournalApi* lib = LoadJournal();
  if (lib == nullptr) return {};
  sd_journal* j = Open(*lib, scope, uid);
  if (j == nullptr) return {};
  // Sets the library's per-field data threshold to 64 KiB.
  lib->sd_journal_set_data_threshold(j, 64 * 1024);
  // Newest first, so that the bound drops the oldest entries.
  std::vector<std::string> lines;
  uint64_t total = 0;
  if (lib->sd_journal_seek_tail(j) >= 0) {
    while (lines.size() < kMaxEntries && lib->sd_journal_previous(j) > 0) {
      uint64_t usec = 0;
      // An entry without a timestamp is skipped and does not count toward kMaxEntries.
      if (lib->sd_journal_get_realtime_usec(j, &usec) < 0) continue;
      // The walk goes newest first, so the first entry older than since_us ends it.
      if (usec < since_us) break;
      std::string line = FormatEntry(*lib, j, usec);
      // The first entry that would pass the bound ends the walk, even if an older, shorter one
      // would fit; e.g. max 100, total 90 and a 20-byte line stop at 90 bytes.
      if (total + line.size() > max_bytes) break;
      total += line.size();
      lines.push_back(std::move(line));
    }
  }
  lib->sd_journal_close(j);
  std::string text;
  // total is the exact length, so the joining below does not reallocate.
  text.reserve(total);
  // Reversed, so the text reads oldest first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) text += *it;
  return text;
}

}  // namespace sysinfo
