/*
 * Reads a system-call trace record, where each line starts with the process id that made the call,
 * and turns it into whole calls. Calls split across an unfinished half and a resumed half are
 * joined, and each call keeps the lines it spans. Processes replays those calls to learn which
 * process made which, when each changed its effective uid, and where it changed its folder. It can
 * then answer UidAt and FolderAt for any process at any line. PathNames uses the two call tables
 * to pull path and socket names from a call's arguments, resolving relative names against a
 * descriptor or the process's folder. RootPathCalls and AcceptedConnections combine these to list
 * what uid-0 processes named or accepted.
 */
#include "tests/e2e/root_run/syscall_record.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>

namespace root_run {
namespace {

// Suffix of a call's first half; ReadCalls strips it and keeps the text until the same pid's
// resumed half arrives. Its length is taken as sizeof minus one to leave out the terminating NUL.
constexpr char kUnfinished[] = " <unfinished ...>";

// Where a call's path arguments sit: the folder descriptor's argument (-1: always AT_FDCWD) and
// the name's argument. A socket address (connect, bind) has its name as a field of argument 1.
struct PathArgument {
  int folder;
  int name;
};

// The table is built once on first use and, through a never-deleted pointer, never destroyed at
// exit. For renameat, {{0, 1}, {2, 3}} means the old name is argument 1 in folder argument 0, and
// the new name is argument 3 in folder argument 2. For symlink only argument 1, the link, is
// listed, not the target.
const std::map<std::string, std::vector<PathArgument>>& PathArguments() {
  static const auto* const table = new std::map<std::string, std::vector<PathArgument>>{
      {"open", {{-1, 0}}},       {"creat", {{-1, 0}}},        {"mkdir", {{-1, 0}}},
      {"unlink", {{-1, 0}}},     {"rmdir", {{-1, 0}}},        {"chown", {{-1, 0}}},
      {"lchown", {{-1, 0}}},     {"chmod", {{-1, 0}}},        {"execve", {{-1, 0}}},
      {"truncate", {{-1, 0}}},   {"openat", {{0, 1}}},        {"openat2", {{0, 1}}},
      {"mkdirat", {{0, 1}}},     {"mknodat", {{0, 1}}},       {"unlinkat", {{0, 1}}},
      {"fchownat", {{0, 1}}},    {"fchmodat", {{0, 1}}},      {"execveat", {{0, 1}}},
      {"rename", {{-1, 0}, {-1, 1}}},                         {"link", {{-1, 0}, {-1, 1}}},
      {"renameat", {{0, 1}, {2, 3}}},                         {"renameat2", {{0, 1}, {2, 3}}},
      {"linkat", {{0, 1}, {2, 3}}},                           {"symlink", {{-1, 1}}},
      {"symlinkat", {{1, 2}}},   {"connect", {{-1, 1}}},      {"bind", {{-1, 1}}},
      {"sendto", {{-1, 4}}},     {"sendmsg", {{-1, 1}}},      {"sendmmsg", {{-1, 1}}},
      {"mknod", {{-1, 0}}},
      {"setxattr", {{-1, 0}}},   {"lsetxattr", {{-1, 0}}},    {"removexattr", {{-1, 0}}},
      {"lremovexattr", {{-1, 0}}},                            {"utimensat", {{0, 1}}},
      {"utimes", {{-1, 0}}},     {"utime", {{-1, 0}}},        {"futimesat", {{0, 1}}},
  };
  return *table;
}

// The calls that only look at what a path names (its attributes, its file system, its link, its
// extended attributes) or make it the caller's folder: on a file system the person serves, each
// is a question the person answers.
const std::map<std::string, std::vector<PathArgument>>& LookingArguments() {
  static const auto* const table = new std::map<std::string, std::vector<PathArgument>>{
      {"stat", {{-1, 0}}},       {"lstat", {{-1, 0}}},        {"newfstatat", {{0, 1}}},
      {"statx", {{0, 1}}},       {"statfs", {{-1, 0}}},       {"access", {{-1, 0}}},
      {"faccessat", {{0, 1}}},   {"faccessat2", {{0, 1}}},    {"readlink", {{-1, 0}}},
      {"readlinkat", {{0, 1}}},  {"getxattr", {{-1, 0}}},     {"lgetxattr", {{-1, 0}}},
      {"listxattr", {{-1, 0}}},  {"llistxattr", {{-1, 0}}},   {"chdir", {{-1, 0}}},
      {"inotify_add_watch", {{-1, 1}}},
  };
  return *table;
}

// The calls on a descriptor alone that ask its file system (the record shows the descriptor's
// path).
constexpr const char* kLookingAtDescriptors[] = {"fstat", "fstatfs", "getdents64", "fgetxattr", "flistxattr",
                                                 "fsync", "fdatasync", "syncfs", "fallocate", "lseek"};

// A successful call among these has the child's id as its result, which Processes::Note reads.
bool MakesProcess(const std::string& call) {
  return call == "clone" || call == "clone3" || call == "fork" || call == "vfork";
}

// NewEffectiveUid reads argument 0 of setuid and argument 1, the effective uid, of the other two.
bool ChangesUid(const std::string& call) { return call == "setuid" || call == "setreuid" || call == "setresuid"; }

// The arguments between the call's parentheses, split at the commas outside strings and
// brackets; `after` is left at the closing parenthesis (or the end).
std::vector<std::string> SplitArguments(const std::string& text, std::size_t open, std::size_t* after) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  std::size_t i = open + 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // A quoted string is copied whole with its escapes. A backslash skips the next character, so
    // an escaped quote does not end the string or let its commas split it.
    if (c == '"') {
      const std::size_t begin = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      current.append(text, begin, i - begin + 1);
      continue;
    }
    // A descriptor shown with its path ("3</opt/x>", "AT_FDCWD</>"): '>' in the path is escaped.
    if (c == '<' && !current.empty() && (std::isdigit(static_cast<unsigned char>(current.back())) || current == "AT_FDCWD")) {
      const std::size_t close = text.find('>', i);
      if (close == std::string::npos) break;
      current.append(text, i, close - i + 1);
      i = close;
      continue;
    }
    // Depth counts open brackets so that commas inside structures and arrays do not split. A ')'
    // at depth zero closes the call; for example "openat(AT_FDCWD</>, \"x\", O_RDONLY) = 3" yields
    // three arguments, with after at that ')'.
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}' || (c == ')' && depth > 0)) --depth;
    else if (c == ')') break;
    if (c == ',' && depth == 0) {
      args.push_back(current);
      current.clear();
      continue;
    }
    // Spaces after a separating comma are dropped, so arguments start at their first real
    // character.
    if (current.empty() && c == ' ') continue;
    current += c;
  }
  // "f()" yields no arguments at all, while "f(a, )" keeps a final empty one.
  if (!current.empty() || !args.empty()) args.push_back(current);
  *after = i;
  return args;
}

// The text of the record from `at` up to `end`, its escapes undone; nothing without an end.
std::optional<std::string> Decode(const std::string& text, std::size_t at, char end) {
  std::string out;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == end) return out;
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'x': {
        const std::string hex = text.substr(i + 1, 2);
        out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = 0;
          int digits = 0;
          // i starts on the first octal digit; the loop stops after three digits or at the first
          // non-octal character.
          for (; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++digits, ++i) {
            value = value * 8 + (text[i] - '0');
          }
          // Steps back so the outer loop's ++i lands on the character after the last digit.
          --i;
          out += static_cast<char>(value);
        } else {
          out += e;
        }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Unquote(const std::string& text, std::size_t at) {
  // Only a string that opens with a quote exactly at `at` counts; text such as NULL or a pointer
  // yields nothing.
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  return Decode(text, at + 1, '"');
}

// Collects each quoted string in an array's text, such as ["a", "b"], decoded. It stops at the
// first one that never closes.
std::vector<std::string> QuotedStrings(const std::string& array) {
  std::vector<std::string> strings;
  for (std::size_t at = array.find('"'); at != std::string::npos;) {
    const auto text = Unquote(array, at);
    if (!text) break;
    strings.push_back(*text);
    std::size_t i = at + 1;  // past the closing quote, over escaped characters
    while (i < array.size() && array[i] != '"') i += array[i] == '\\' ? 2 : 1;
    at = array.find('"', i + 1);
  }
  return strings;
}

// The shown path of a descriptor argument, between its first '<' and the next unescaped '>'. For
// example "3</opt/x>" gives "/opt/x" and "AT_FDCWD</>" gives "/"; an argument with no '<' gives
// nothing.
std::optional<std::string> DescriptorPath(const std::string& argument) {
  const std::size_t open = argument.find('<');
  if (open == std::string::npos) return std::nullopt;
  return Decode(argument, open + 1, '>');
}

namespace {

std::optional<Call> ParseCall(const std::string& text) {
  Call call;
  const std::size_t open = text.find('(');
  // Lines with no '(' in them, such as "+++ exited with 0 +++", are not calls.
  if (open == std::string::npos || open == 0) return std::nullopt;
  call.name = text.substr(0, open);
  // The name must be letters, digits and underscores only; this rejects signal lines and other
  // notes that happen to contain a parenthesis.
  if (!std::all_of(call.name.begin(), call.name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
    return std::nullopt;
  }
  std::size_t close = 0;
  call.args = SplitArguments(text, open, &close);
  // "?" stays when no " = " follows the closing parenthesis, as for a call the record ends inside;
  // Succeeded treats it as failed.
  call.result = "?";
  const std::size_t equals = text.find(" = ", close);
  if (close < text.size() && equals != std::string::npos) {
    const std::size_t begin = equals + 3;
    std::size_t end = text.find(' ', begin);
    // A descriptor with its path ("3</a b>"): '>' in the path is escaped.
    const std::size_t digits = text.find_first_not_of("0123456789", begin);
    // A result like "3</a b>" would be cut at the space inside the path, so the end moves past its
    // '>'. If no '>' follows, npos + 1 wraps to 0 and the result runs to the end of the line.
    if (digits != begin && digits < text.size() && text[digits] == '<') end = text.find('>', digits) + 1;
    call.result = text.substr(begin, end == 0 ? std::string::npos : end - begin);
  }
  return call;
}

}  // namespace

// "0" or "3</x>" succeed; "-1 ENOENT (...)" and an unknown result do not.
bool Succeeded(const Call& call) { return call.result != "?" && call.result.rfind("-1", 0) != 0; }

namespace {

// The effective uid a setuid-family call asks for; nothing when it leaves it.
std::optional<long> NewEffectiveUid(const Call& call) {
  // For example setresuid(-1, 0, -1) gives 0, while setreuid(0, -1) leaves the effective uid and
  // gives nothing.
  const std::size_t at = call.name == "setuid" ? 0 : 1;
  if (call.args.size() <= at || call.args[at] == "-1") return std::nullopt;
  return std::strtol(call.args[at].c_str(), nullptr, 10);
}

}  // namespace

// For example "/proc/self/fd/5/etc/x" gives fd 5 and name "etc/x", and "/dev/fd/3" gives fd 3
// without a name. "/dev/fd/" with no digits or "/dev/fd/3x" match no prefix.
std::optional<HeldName> BelowHeldDescriptor(const std::string& path) {
  for (const std::string prefix : {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/"}) {
    if (path.rfind(prefix, 0) != 0) continue;
    const std::size_t digits_end = path.find_first_not_of("0123456789", prefix.size());
    if (digits_end == prefix.size() || (digits_end != std::string::npos && path[digits_end] != '/')) continue;
    HeldName held;
    held.fd = std::atoi(path.c_str() + prefix.size());
    if (digits_end != std::string::npos) held.name = path.substr(digits_end + 1);
    return held;
  }
  return std::nullopt;
}

std::optional<ProcessLink> LinkOfAProcess(const std::string& path) {
  constexpr std::string_view kProc = "/proc/";
  if (path.compare(0, kProc.size(), kProc) != 0) return std::nullopt;
  std::deque<std::string> steps;
  // Splits what follows /proc/ into steps, dropping the empty ones that doubled or trailing
  // slashes leave.
  for (std::size_t begin = kProc.size(); begin <= path.size();) {
    std::size_t slash = path.find('/', begin);
    if (slash == std::string::npos) slash = path.size();
    if (slash > begin) steps.push_back(path.substr(begin, slash - begin));
    begin = slash + 1;
  }
  auto number = [](const std::string& step) {
    return !step.empty() && step.find_first_not_of("0123456789") == std::string::npos ? std::atol(step.c_str()) : -1L;
  };
  if (steps.empty()) return std::nullopt;
  ProcessLink link;
  // self and thread-self leave pid as ProcessLink sets it; a numbered folder must be a positive
  // number.
  if (steps.front() != "self" && steps.front() != "thread-self") {
    link.pid = number(steps.front());
    if (link.pid <= 0) return std::nullopt;
  }
  steps.pop_front();
  // A thread's own folder: /proc/<pid>/task/<tid>/...
  if (steps.size() >= 2 && steps.front() == "task" && number(steps[1]) > 0) {
    // "/proc/12/task/13/fd/4" gives pid 13 and link "fd/4". Under self or thread-self the task
    // steps are dropped but pid is left alone.
    if (link.pid > 0) link.pid = number(steps[1]);
    steps.pop_front();
    steps.pop_front();
  }
  if (steps.empty()) return std::nullopt;
  const std::string& what = steps.front();
  const bool folder_of_links = what == "fd" || what == "map_files";
  // Only cwd, root, exe, or one entry under fd or map_files is a link; "/proc/12/status" and a
  // bare "/proc/12/fd" give nothing.
  if (what != "cwd" && what != "root" && what != "exe" && !(folder_of_links && steps.size() >= 2)) return std::nullopt;
  link.link = folder_of_links ? what + "/" + steps[1] : what;
  return link;
}

void Processes::Note(const Call& call) {
  // Every pid seen making a call counts as traced, which RootsAt requires alongside having a known
  // creator.
  traced_.insert(call.pid);
  if (MakesProcess(call.name) && Succeeded(call)) {
    const long child = std::strtol(call.result.c_str(), nullptr, 10);
    // A thread (or a process made with CLONE_FILES) shares its creator's descriptors.
    const bool shares = call.line.find("CLONE_FILES") != std::string::npos;
    if (child > 0) creator_[child] = {call.pid, call.start, shares};
  } else if (ChangesUid(call.name) && Succeeded(call)) {
    // A uid change counts from the line the call finished on, so queries at that line or earlier
    // still see the old uid.
    if (const auto uid = NewEffectiveUid(call)) uids_[call.pid].push_back({call.end, *uid});
  } else if ((call.name == "chdir" || call.name == "fchdir") && Succeeded(call) && !call.args.empty()) {
    // "" when the record does not show the folder.
    const std::string folder =
        call.name == "chdir" ? Unquote(call.args[0]).value_or("") : DescriptorPath(call.args[0]).value_or("");
    // Each folder change keeps its end line, for when it takes effect, and its start line, from
    // which a relative folder is resolved.
    folders_[call.pid].push_back({call.end, call.start, folder});
  }
}

long Processes::UidAt(long pid, std::size_t index, int depth) const {
  if (const auto it = uids_.find(pid); it != uids_.end()) {
    for (auto change = it->second.rbegin(); change != it->second.rend(); ++change) {
      if (change->first < index) return change->second;
    }
  }
  const auto creator = creator_.find(pid);
  if (creator == creator_.end() || depth > 1000) return 0;
  return UidAt(creator->second.pid, creator->second.index, depth + 1);
}

// Only processes the record shows, as callers or as children of a seen clone, can be root.
bool Processes::RootsAt(long pid, std::size_t index) const {
  return (traced_.count(pid) != 0 || creator_.count(pid) != 0) && UidAt(pid, index) == 0;
}

std::optional<Processes::Creator> Processes::CreatorOf(long pid) const {
  const auto it = creator_.find(pid);
  if (it == creator_.end()) return std::nullopt;
  return it->second;
}

std::string Processes::FolderAt(long pid, std::size_t index, int depth) const {
  if (depth > 1000) return "";
  if (const auto it = folders_.find(pid); it != folders_.end()) {
    for (auto change = it->second.rbegin(); change != it->second.rend(); ++change) {
      if (change->end >= index) continue;
      if (change->folder.empty() || change->folder[0] == '/') return change->folder;
      const std::string base = FolderAt(pid, change->start, depth + 1);
      return base.empty() ? "" : Join(base, change->folder);
    }
  }
  const auto creator = creator_.find(pid);
  if (creator == creator_.end()) return "/";
  return FolderAt(creator->second.pid, creator->second.index, depth + 1);
}

// `folder` must not be empty; callers check for "" before joining.
std::string Processes::Join(const std::string& folder, const std::string& name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The record's calls, whole, in the order their last halves were written; a call the record
// ends inside comes last.
std::vector<Call> ReadCalls(std::string_view record) {
  std::vector<Call> calls;
  struct Pending {
    std::size_t start;
    std::string text;
    std::string line;
  };
  std::map<long, Pending> pending;
  std::size_t index = 0;
  // Calls that do not parse are dropped; the rest get their pid, first and last line index, and
  // first line.
  auto finish = [&calls](long pid, std::size_t start, std::size_t end, const std::string& text, std::string line) {
    auto call = ParseCall(text);
    if (!call) return;
    call->pid = pid;
    call->start = start;
    call->end = end;
    call->line = std::move(line);
    calls.push_back(std::move(*call));
  };
  for (std::size_t begin = 0; begin < record.size(); ++index) {
    std::size_t nl = record.find('\n', begin);
    if (nl == std::string_view::npos) nl = record.size();
    const std::string line(record.substr(begin, nl - begin));
    begin = nl + 1;
    std::size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    // Lines not starting with a pid are skipped but still counted, so indices match EndLines'.
    if (at == 0) continue;
    const long pid = std::strtol(line.c_str(), nullptr, 10);
    while (at < line.size() && line[at] == ' ') ++at;
    std::string text = line.substr(at);
    std::size_t start = index;
    std::string first_line = line;
    // A resumed half, as in "<... openat resumed>) = 3", continues the same pid's saved first
    // half, taking its start line and first line. One with no saved half is dropped.
    if (text.rfind("<... ", 0) == 0) {
      const std::size_t resumed = text.find(" resumed>");
      const auto half = pending.find(pid);
      if (resumed == std::string::npos || half == pending.end()) continue;
      start = half->second.start;
      first_line = half->second.line;
      // 9 is the length of " resumed>".
      text = half->second.text + text.substr(resumed + 9);
      pending.erase(half);
    }
    // A call still unfinished, including a resumed one that was cut again, is saved for its pid
    // instead of being read.
    if (text.size() >= sizeof(kUnfinished) - 1 &&
        text.compare(text.size() - (sizeof(kUnfinished) - 1), std::string::npos, kUnfinished) == 0) {
      pending[pid] = {start, text.substr(0, text.size() - (sizeof(kUnfinished) - 1)), first_line};
      continue;
    }
    finish(pid, start, index, text, first_line);
  }
  // Halves the record ends inside are read with end at the line count and, lacking " = ", with "?"
  // as their result.
  for (auto& [pid, half] : pending) finish(pid, half.start, index, half.text, half.line);
  return calls;
}

// Each pid's line index of its first exit or kill note, counted as ReadCalls counts lines, so it
// compares with Call start and end.
std::map<long, std::size_t> EndLines(std::string_view record) {
  std::map<long, std::size_t> ends;
  std::size_t index = 0;
  for (std::size_t begin = 0; begin < record.size(); ++index) {
    std::size_t nl = record.find('\n', begin);
    if (nl == std::string_view::npos) nl = record.size();
    const std::string_view line = record.substr(begin, nl - begin);
    begin = nl + 1;
    std::size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == 0) continue;
    const long pid = std::strtol(std::string(line.substr(0, at)).c_str(), nullptr, 10);
    while (at < line.size() && line[at] == ' ') ++at;
    const std::string_view text = line.substr(at);
    if (text.rfind("+++ exited with ", 0) == 0 || text.rfind("+++ killed by ", 0) == 0) ends.emplace(pid, index);
  }
  return ends;
}

namespace {

constexpr std::string_view kUnixPath = "{sa_family=AF_UNIX, sun_path=";

// The path of the AF_UNIX address at `at` of `text`; nothing for another family or an abstract
// name ("@...").
std::optional<std::string> UnixPath(const std::string& text, std::size_t at) {
  // An abstract name is written @"...", so Unquote finds no quote and gives nothing.
  if (text.compare(at, kUnixPath.size(), kUnixPath) != 0) return std::nullopt;
  return Unquote(text, at + kUnixPath.size());
}

// The socket paths a call names in `argument`: the address of connect, bind and sendto, the
// msg_name of sendmsg's message and of each of sendmmsg's; nothing when the call names no
// socket's path (it names a path).
std::optional<std::vector<std::string>> SocketPaths(const Call& call, const std::string& argument) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& text, std::size_t at) {
    if (auto path = UnixPath(text, at)) paths.push_back(std::move(*path));
  };
  if (call.name == "connect" || call.name == "bind" || call.name == "sendto") {
    add(argument, 0);
  } else if (call.name == "sendmsg") {
    // sendmsg's argument 1 starts "{msg_name=" followed by the address.
    add(argument, std::string_view("{msg_name=").size());
  } else if (call.name == "sendmmsg") {
    // "[{msg_hdr={msg_name=...}, msg_len=n}, ...]": each message at the array's top level.
    if (argument.empty() || argument[0] != '[') return paths;
    std::size_t after = 0;
    // SplitArguments from the '[' splits the array at its top level, giving one message per
    // element.
    for (const std::string& message : SplitArguments(argument, 0, &after)) {
      add(message, std::string_view("{msg_hdr={msg_name=").size());
    }
  } else {
    return std::nullopt;
  }
  return paths;
}

}  // namespace

std::vector<PathName> PathNames(const Call& call, const Processes& processes, Naming naming) {
  std::vector<PathName> names;
  auto arguments = PathArguments().find(call.name);
  // Looking calls are searched only when naming asks for them; otherwise a call outside the path
  // table names nothing.
  if (arguments == PathArguments().end() && naming == Naming::kAlsoLooking) {
    arguments = LookingArguments().find(call.name);
    if (arguments == LookingArguments().end()) return names;
  } else if (arguments == PathArguments().end()) {
    return names;
  }
  for (const PathArgument& where : arguments->second) {
    // Entries whose arguments the record lacks are skipped.
    if (static_cast<std::size_t>(std::max(where.folder, where.name)) >= call.args.size()) continue;
    std::vector<std::string> given;
    if (auto sockets = SocketPaths(call, call.args[where.name])) {
      given = std::move(*sockets);
    } else if (auto name = Unquote(call.args[where.name])) {
      given.push_back(std::move(*name));
    }
    for (const std::string& name : given) {
      PathName found;
      found.argument = where.name;
      found.name = name;
      if (name.empty() || name[0] != '/') {
        // A name relative to a real descriptor stays relative, with fd and its shown path. For
        // example openat(5</d>, "a") gives fd 5, fd_path "/d" and name "a", with no path. Only
        // here is an empty name kept.
        if (where.folder >= 0 && call.args[where.folder].rfind("AT_FDCWD", 0) != 0) {
          // Relative to a descriptor.
          found.fd = static_cast<int>(std::strtol(call.args[where.folder].c_str(), nullptr, 10));
          found.fd_path = DescriptorPath(call.args[where.folder]).value_or("");
          names.push_back(std::move(found));
          continue;
        }
        if (name.empty()) continue;
        std::optional<std::string> folder;
        if (where.folder >= 0) folder = DescriptorPath(call.args[where.folder]);
        // For example openat(AT_FDCWD</srv>, "a") resolves to "/srv/a" through the shown path; a
        // bare AT_FDCWD uses the process's folder at the call's start.
        if (!folder) folder = processes.FolderAt(call.pid, call.start);
        // A relative name in a folder a descriptor chose stays relative: the record cannot tell.
        found.path = folder->empty() ? name : Processes::Join(*folder, name);
      } else {
        found.path = name;
      }
      // A name below a held descriptor is relative to that descriptor.
      if (const auto held = BelowHeldDescriptor(found.path)) {
        found.fd = held->fd;
        found.name = held->name;
        found.path.clear();
      }
      names.push_back(std::move(found));
    }
  }
  return names;
}

std::vector<PathCall> RootPathCalls(std::string_view record) {
  std::vector<Call> calls = ReadCalls(record);
  Processes processes;
  // Note must see every call in the order calls finished before any query, since changes are
  // matched by their end lines.
  for (const Call& call : calls) processes.Note(call);
  // Sorting by start line, stably, lists calls in the order they began, with ties kept in
  // finishing order.
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });

  std::vector<PathCall> found;
  for (const Call& call : calls) {
    // The uid is taken at the call's start, so a setuid ending later does not affect it.
    if (processes.UidAt(call.pid, call.start) != 0) continue;
    for (const PathName& name : PathNames(call, processes)) {
      // Only names not tied to a descriptor, with fd below zero, are reported, with their resolved
      // paths.
      if (name.fd < 0) found.push_back({call.name, name.path, call.line});
    }
  }
  return found;
}

// A comma-separated list of every call the readers here use. chdir is skipped in the looking table
// because the opening list already has it, and the tables add their names in alphabetical order.
std::string TracedCalls() {
  std::string list = "setuid,setreuid,setresuid,clone,clone3,fork,vfork,chdir,fchdir";
  for (const auto& [call, where] : PathArguments()) list += "," + call;
  for (const auto& [call, where] : LookingArguments()) {
    if (call != "chdir") list += "," + call;
  }
  for (const char* call : kLookingAtDescriptors) list += std::string(",") + call;
  return list;
}

std::vector<Accepted> AcceptedConnections(std::string_view record) {
  const std::vector<Call> calls = ReadCalls(record);
  Processes processes;
  for (const Call& call : calls) processes.Note(call);
  // Descriptors as the record writes them: "12<socket:[1]>", or "0xc" in a raw call.
  auto number = [](const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); };
  // The decimal after "name=" in a structure, or -1 when the field is absent.
  auto field = [](const std::string& text, const std::string& name) -> long {
    const std::size_t at = text.find(name + "=");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
  };
  std::vector<Accepted> accepted;
  std::map<std::pair<long, long>, std::size_t> open;  // (process, descriptor) -> its connection
  for (const Call& call : calls) {
    if (call.args.empty()) continue;
    // Every call's argument 0 is read as a descriptor of its process to look up an accepted
    // connection.
    const std::pair<long, long> fd = {call.pid, number(call.args[0])};
    if (call.name == "accept" || call.name == "accept4") {
      // Only successful accepts by a process that is root at the call's start line are tracked.
      if (!Succeeded(call) || !processes.RootsAt(call.pid, call.start)) continue;
      // The accepted descriptor is the result, keyed with the process to its index in `accepted`.
      open[{call.pid, number(call.result)}] = accepted.size();
      accepted.push_back({call.pid, -1, -1, false});
      continue;
    }
    const auto held = open.find(fd);
    if (held == open.end()) continue;
    Accepted& connection = accepted[held->second];
    // SO_PEERCRED's structure is argument 3, as in {pid=..., uid=..., gid=...}.
    if (call.name == "getsockopt" && call.args.size() > 3 && call.args[2] == "SO_PEERCRED" && Succeeded(call)) {
      connection.peer_pid = field(call.args[3], "pid");
      connection.peer_uid = field(call.args[3], "uid");
    } else if (call.name == "recvfrom" || call.name == "recvmsg" || call.name == "recvmmsg" || call.name == "read") {
      connection.read = true;
    } else if (call.name == "close") {
      // Closing forgets the descriptor, so a later connection reusing its number is not mixed into
      // this one.
      open.erase(held);
    }
  }
  return accepted;
}

// The accept and socket calls AcceptedConnections reads, in the same comma-separated form as
// TracedCalls.
std::string AcceptCalls() { return "accept,accept4,getsockopt,recvfrom,recvmsg,recvmmsg"; }

}  // namespace root_run
