// The system journal and the interactive user's journal as text, in place of the Windows
// "Application" and "System" event logs: the entries of a time span, newest kept when the text
// would exceed its bound, written oldest first one line each ("2026-12-12 19:00:01.123 host
// ident[pid]: message", local time, control characters as "?"). Read with sd-journal. In a
// sandbox (KESTRIM_SYSROOT) only the journal files below the sandbox's "var/log/journal" are
// read. Without a journal the text is empty; so it is without libsystemd, which is opened on
// the first read (the log then says once why it cannot be used). Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sysinfo {

enum class JournalScope { kSystem, kUser };

// The raw data of an entry's fields as the journal hands them ("NAME=value"); an absent field
// is empty.
struct JournalFields {
  std::string_view hostname;    // _HOSTNAME
  std::string_view identifier;  // SYSLOG_IDENTIFIER
  std::string_view comm;        // _COMM, when there is no identifier
  std::string_view pid;         // _PID
  std::string_view message;     // MESSAGE
};

// One entry's line, its line end included; every control character but the tab becomes "?".
std::string FormatJournalEntry(uint64_t usec, const JournalFields& fields);

// Entries not older than since_us (microseconds since 1970, UTC), at most max_bytes of text.
// kUser takes the entries of `uid` from every journal file.
std::string ReadJournalText(JournalScope scope, uid_t uid, uint64_t since_us, uint64_t max_bytes);

}  // namespace sysinfo
