// Opening an SQLite file that a user may have written: the event store and the installer's
// tables below the interactive user's home, opened by a root process. (The HKCU hive is not
// among them: root reaches it only through the person's process, platform/registry/store.h.)
//
// Below the user's space the file is reached as platform/file/user_space reaches every file
// there: its folder is walked without links and then held by its descriptor, and the file must
// be a regular file with one link that the user owns (one made here is created by this call
// and handed to the user). SQLite then opens it, and its journal and WAL files,
// through "/proc/self/fd/<folder>/<name>" with a VFS of ours that keeps that name as it is, so
// no path is walked again and a folder swapped for a link afterwards leads nowhere; every file
// SQLite opens there is opened with O_NOFOLLOW and must pass the same rule. A folder outside
// the user's space is opened the same way, without the owner rule.
//
// SQLite's names stay in the held folder: the connection opens, tests and removes only names
// "/proc/self/fd/<folder>/<name>" of held folders (its temporary files aside). A super-journal
// that a hot journal names is refused whatever its name (no transaction here spans attached
// files), so a planted journal makes the file read as damaged and removes nothing. Every open
// is non-blocking until the file is known to be regular, so a FIFO under a journal's name fails
// at once instead of waiting for a writer.
//
// No "-shm" file is ever mapped: the user could shrink it under the mapping (SIGBUS) or write
// any wal-index into it, and SQLite trusts that index as its own memory. A database in WAL mode
// is therefore used only through OpenUntrustedWalSqlite; any other connection to one fails with
// SQLITE_CANTOPEN, as a damaged file.
//
// The content is untrusted too: the connection runs with SQLITE_DBCONFIG_DEFENSIVE on, the
// schema untrusted (trusted_schema off), and triggers and views off, so a schema the user wrote
// runs nothing of its own in this process. The product's own tables use none of these.
//
// A lock the user holds costs one wait per run: a connection that meets another's lock retries
// every millisecond up to its busy time-out, and a file that kept it waiting that long is
// unavailable for the rest of the process. From then on every wait on it ends at once and every
// open of it (by its name, or by its device and inode) fails with SQLITE_BUSY, so a file held
// for ever costs one time-out, not one per operation. The notice below says so once per file.
// Other SQLite files (root's own) keep their callers' busy handling.
//
// Failures throw SQLite::Exception, as the SQLite::Database constructor does. Any thread may
// call it; the connection is then the caller's, as any SQLite::Database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace SQLite {
class Database;
}

namespace platform {

class HeldFolder;

// Opens `file` with the SQLite open `flags` (SQLITE_OPEN_CREATE makes a missing file with
// `mode`; SQLITE_OPEN_NOFOLLOW is implied) and `busy_timeout_ms`, as described above.
std::unique_ptr<SQLite::Database> OpenUntrustedSqlite(const std::filesystem::path& file, int flags,
                                                      int busy_timeout_ms, unsigned mode = 0600);

// The same for the file of `file`'s name in `folder`, a folder the caller holds already (walked
// as above, its mounts judged): nothing is walked again. `file` names it for the busy waits and
// the notice, as above.
std::unique_ptr<SQLite::Database> OpenUntrustedSqlite(const HeldFolder& folder, const std::filesystem::path& file,
                                                      int flags, int busy_timeout_ms, unsigned mode = 0600);

// Opens (creating) `file` read-write as above, in WAL mode (synchronous=NORMAL) with exclusive
// locking: the wal-index lives in this connection's memory, built from the log itself, and
// the file is this connection's alone until it is closed. So a caller keeps it for one use
// only: the user's own programs open the file between uses, and while one of them has it open
// a use waits `busy_timeout_ms` and fails. The log is not checkpointed at close (nothing waits
// for the disk there); the next use reads its index from it.
std::unique_ptr<SQLite::Database> OpenUntrustedWalSqlite(const std::filesystem::path& file, int busy_timeout_ms,
                                                         unsigned mode = 0600);

// True once `file` kept a connection waiting its whole busy time-out in this process: callers
// skip it without a log line of their own (the notice wrote one).
bool SqliteFileUnavailable(const std::filesystem::path& file);

// Told once for each file that became unavailable, on the thread that waited. The program's log
// installs it; without one nothing is told.
using SqliteUnavailableNotice = void (*)(const std::string& file, int waited_ms);
void SetSqliteUnavailableNotice(SqliteUnavailableNotice notice);

}  // namespace platform
