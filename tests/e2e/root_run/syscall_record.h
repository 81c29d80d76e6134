// The calls that name a path in an "strace -f" record, with who made them.
//
// A traced process (or thread) runs as root until a successful setuid, setreuid or setresuid
// gives it another effective uid; a new one starts with the uid its creator had when it was
// made (clone, clone3, fork, vfork; sharing its creator's descriptors with CLONE_FILES). A call
// names a path when it takes an absolute name, or a relative one at AT_FDCWD (joined to the
// caller's folder: the one the record shows with AT_FDCWD, else the one its chdir and fchdir
// calls left, from "/"). A relative name at a folder descriptor, or one below a held descriptor
// ("/proc/self/fd/N/...", "/dev/fd/N/..."), is a name relative to that descriptor; an abstract
// socket name is none; a socket's path is named by connect, bind, sendto, sendmsg (its
// msg_name) and sendmmsg (each message's msg_name). Failed calls count: they were tries by path.
//
// The record is read as written with "-f -qq -y -e signal=none" and a string size that cuts no
// path: one call per line after the pid, descriptors with their paths ("3</opt/x>"), a call
// interrupted by another process's line as its "<unfinished ...>" and "<... resumed>" halves,
// a call recorded raw with its numbers in hexadecimal.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace root_run {

// One call of the record, both halves joined.
struct Call {
  long pid = 0;
  std::size_t start = 0;  // index of its first line
  std::size_t end = 0;    // index of its last line
  std::string name;
  std::vector<std::string> args;  // as written, top level split at commas
  std::string result;             // as written up to the first space; "?" when the record ends inside the call
  std::string line;               // its first line
};

// The record's calls, whole, in the order their last halves were written; a call the record
// ends inside comes last.
std::vector<Call> ReadCalls(std::string_view record);

bool Succeeded(const Call& call);

// A quoted string of the record, its escapes undone; nothing when `text` holds none at `at`.
std::optional<std::string> Unquote(const std::string& text, std::size_t at = 0);

// The quoted strings of an array argument ("[\"a\", \"b\"]"), their escapes undone.
std::vector<std::string> QuotedStrings(const std::string& array);

// The path a descriptor argument or result is shown with ("3</opt/x>"); nothing when it has none.
std::optional<std::string> DescriptorPath(const std::string& argument);

// A name below a held descriptor ("/proc/self/fd/N/...", "/dev/fd/N/...").
struct HeldName {
  int fd = -1;
  std::string name;  // below the descriptor; "" for the descriptor itself
};
std::optional<HeldName> BelowHeldDescriptor(const std::string& path);

// What a process was at a point of the record: its uid and folder, from its own calls before
// that point, else from its creator's at the moment it was made.
class Processes {
 public:
  struct Creator {
    long pid;
    std::size_t index;        // of the call that made the process
    bool shares_descriptors;  // made with CLONE_FILES (a thread)
  };

  // Takes every call of the record, in any order, before the questions.
  void Note(const Call& call);

  long UidAt(long pid, std::size_t index, int depth = 0) const;
  // Whether `pid` is a process of the record running as root at that point.
  bool RootsAt(long pid, std::size_t index) const;
  // "" when a descriptor chose it.
  std::string FolderAt(long pid, std::size_t index, int depth = 0) const;
  std::optional<Creator> CreatorOf(long pid) const;

  static std::string Join(const std::string& folder, const std::string& name);

 private:
  struct FolderChange {
    std::size_t end;
    std::size_t start;
    std::string folder;
  };
  std::map<long, Creator> creator_;
  std::map<long, std::vector<std::pair<std::size_t, long>>> uids_;
  std::map<long, std::vector<FolderChange>> folders_;
  std::set<long> traced_;  // every process with a call in the record
};

// A link of a process's folder in /proc that leads to a file or folder that process holds (cwd,
// root, exe, fd/N, map_files/X), directly or on the way of `path`; pid 0 for the caller's own
// ("/proc/self", "/proc/thread-self").
struct ProcessLink {
  long pid = 0;
  std::string link;  // "cwd", "fd/3", ...
};
std::optional<ProcessLink> LinkOfAProcess(const std::string& path);

// A name a call gives for a path: absolute (made so with the caller's folder), or relative to a
// descriptor (also "/proc/self/fd/N/name").
struct PathName {
  int argument = 0;     // the name's argument
  std::string path;     // absolute; "" when relative to a descriptor
  int fd = -1;          // the descriptor a relative name is below, else -1
  std::string fd_path;  // that descriptor's path as the record shows it ("" when it does not)
  std::string name;     // as the call gives it (below the descriptor for "/proc/self/fd/N/name")
};
// Which calls' names: those that act on what a path names (open, make, remove, rename, owner,
// mode, times, extended attributes, nodes, programs, sockets), or also those that only look at it
// (stat, statfs, access, readlink, getxattr, listxattr, chdir, inotify_add_watch and their
// variants).
enum class Naming { kActing, kAlsoLooking };
std::vector<PathName> PathNames(const Call& call, const Processes& processes, Naming naming = Naming::kActing);

struct PathCall {
  std::string call;  // the system call's name
  std::string path;  // as the call names it, made absolute
  // The call's line in the record (its first half for a call in two).
  std::string line;
};

// Where the record shows each process (or thread) gone: the line index of its "+++ exited with N
// +++" or "+++ killed by SIG... +++" line, which the record holds when its exit messages are not
// kept quiet.
std::map<long, std::size_t> EndLines(std::string_view record);

// The calls naming a path (not one relative to a descriptor) that processes made while they
// ran as root, in the record's order.
std::vector<PathCall> RootPathCalls(std::string_view record);

// The system calls a record needs for RootPathCalls and the judge: those that name a path (acting
// or looking), those that look at a descriptor, those that change the uid or the folder, and those
// that make a process.
std::string TracedCalls();

// A connection a process running as root accepted on a listening socket, with its peer as root
// asked the kernel (getsockopt SO_PEERCRED on it) and whether root read from it before it closed
// it (recvfrom, recvmsg, read; a try that failed counts).
struct Accepted {
  long pid = 0;        // root's process (thread) that accepted it
  long peer_pid = -1;  // as SO_PEERCRED gave them; -1 when root did not ask
  long peer_uid = -1;
  bool read = false;
};
std::vector<Accepted> AcceptedConnections(std::string_view record);

// The system calls a record needs, besides TracedCalls, for AcceptedConnections.
std::string AcceptCalls();

}  // namespace root_run
