/*
 * Turns the machine's state after a run into sorted, one-line text records that two runs can be
 * compared by, then compares them. The records cover folder entries, exported hive values,
 * programs root started, and root's sends to served sockets. RootProgramLines and RootConnections
 * each parse the strace record and feed every call to Processes before any uid lookup, so a uid is
 * judged against the whole record. Differences normalises both runs' lines and counts them,
 * keeping only lines one run has more often than the other.
 */
#include "tests/e2e/root_run/machine_snapshot.h"

#include <linux/posix_acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/text/md5.h"
#include "tests/e2e/root_run/judge.h"
#include "tests/e2e/root_run/syscall_record.h"
#include "tests/support/access_acl.h"

namespace root_run {
namespace fs = std::filesystem;

namespace {

// As JSON text: one line whatever the bytes.
std::string Dump(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line, and the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string Quoted(const std::string& text) { return Dump(nlohmann::json(text)); }

std::string Octal(mode_t mode) {
  char text[8];
  // Only permission and setuid/setgid/sticky bits are kept, so 0100755 prints "0755"; the largest
  // value, 07777, fits the buffer with its terminator.
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "u:65534:rwx,m::rwx"; "-" for none. The owner, group and others entries of an access ACL are
// the mode's bits and left out; a default ACL's are its own.
std::string AclText(const std::vector<testing_support::AclEntry>& entries, bool whole) {
  std::string text;
  for (const testing_support::AclEntry& entry : entries) {
    std::string tag;
    switch (entry.tag) {
      case ACL_USER_OBJ: tag = "u:"; break;
      case ACL_USER: tag = "u:" + std::to_string(entry.id); break;
      case ACL_GROUP_OBJ: tag = "g:"; break;
      case ACL_GROUP: tag = "g:" + std::to_string(entry.id); break;
      case ACL_MASK: tag = "m:"; break;
      case ACL_OTHER: tag = "o:"; break;
      default: tag = "?" + std::to_string(entry.tag) + ":"; break;
    }
    // With whole false (an access ACL), owner, group and other entries are skipped because the
    // mode already shows them.
    const bool mode_bits = entry.tag == ACL_USER_OBJ || entry.tag == ACL_GROUP_OBJ || entry.tag == ACL_OTHER;
    if (mode_bits && !whole) continue;
    // Example: a named user 65534 with perm 7 gives "u:65534" + ':' + "rwx" = "u:65534:rwx", and a
    // mask gives "m::rwx".
    text += (text.empty() ? "" : ",") + tag + ':' + ((entry.perm & 4) ? 'r' : '-') + ((entry.perm & 2) ? 'w' : '-') +
            ((entry.perm & 1) ? 'x' : '-');
  }
  return text.empty() ? "-" : text;
}

std::string EntryLine(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, and an entry removed between the listing and the stat yields a
  // "gone" line rather than an error.
  if (lstat(path.c_str(), &st) != 0) return "tree " + Quoted(path.string()) + " gone";
  std::string type = "other";
  std::string content;
  if (S_ISDIR(st.st_mode)) {
    type = "dir";
  } else if (S_ISREG(st.st_mode)) {
    type = "file";
    content = " md5=" + base::FileMd5Hex(path);
  } else if (S_ISLNK(st.st_mode)) {
    type = "link";
    std::error_code ec;
    // The error is ignored, and a link that cannot be read shows as an empty quoted target.
    content = " -> " + Quoted(fs::read_symlink(path, ec).string());
  } else if (S_ISSOCK(st.st_mode)) {
    type = "socket";
  } else if (S_ISFIFO(st.st_mode)) {
    type = "fifo";
  }
  std::string line = "tree " + Quoted(path.string()) + ' ' + type + ' ' + std::to_string(st.st_uid) + ':' +
                     std::to_string(st.st_gid) + ' ' + Octal(st.st_mode);
  // Links get no ACL fields, and only directories add a default ACL.
  if (!S_ISLNK(st.st_mode)) {
    line += " acl=" + AclText(testing_support::AccessAclOf(path), false);
    if (S_ISDIR(st.st_mode)) line += " default=" + AclText(testing_support::DefaultAclOf(path), true);
  }
  return line + content;
}

void AddHiveLines(const nlohmann::json& key, std::vector<std::string>& lines) {
  const std::string name = key.value("key", std::string("?"));
  for (const nlohmann::json& value : key.value("values", nlohmann::json::array())) {
    // A value without "data" shows as "hex:" plus its "hex" text, or just "hex:" when that is
    // absent too.
    const nlohmann::json data = value.contains("data") ? value["data"] : nlohmann::json("hex:" + value.value("hex", ""));
    lines.push_back("hive " + name + ' ' + value.value("name", std::string("?")) + ' ' + value.value("type", "?") + ' ' +
                    Dump(data));
  }
  // Subkeys are walked depth-first; HiveLines sorts afterwards, so walk order does not matter.
  for (const nlohmann::json& sub : key.value("keys", nlohmann::json::array())) AddHiveLines(sub, lines);
}

}  // namespace

const std::vector<fs::path>& MachineFolders() {
  static const auto* const folders = new std::vector<fs::path>{
      "/opt", "/var/lib/KestrimData", "/var/lib/quorvix", "/usr/local/share/applications", "/run/quorvix"};
  return *folders;
}

std::vector<std::string> TreeLines(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  // symlink_status counts a dangling link at `folder` as present, and a missing folder yields this
  // single line.
  if (!fs::exists(fs::symlink_status(folder, ec))) return {"tree " + folder.string() + " missing"};
  lines.push_back(EntryLine(folder));
  // The walk follows no directory links and stops at the first error, which is reported below.
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    lines.push_back(EntryLine(it->path()));
  }
  if (ec) lines.push_back("tree " + folder.string() + " not walked whole: " + ec.message());
  // Sorting removes the dependence on directory iteration order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> HiveLines(const nlohmann::json& exported) {
  std::vector<std::string> lines;
  AddHiveLines(exported, lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> RootProgramLines(std::string_view record) {
  const std::vector<Call> calls = ReadCalls(record);
  Processes processes;
  for (const Call& call : calls) processes.Note(call);
  std::vector<const Call*> starts;
  for (const Call& call : calls) {
    if ((call.name == "execve" || call.name == "execveat") && Succeeded(call)) starts.push_back(&call);
  }
  // Sorted by start time, so index 0, skipped below, is the record's first successful exec.
  std::sort(starts.begin(), starts.end(), [](const Call* a, const Call* b) { return a->start < b->start; });
  std::vector<std::string> lines;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const Call& call = *starts[i];
    // The uid is the one the process had when this call started.
    if (processes.UidAt(call.pid, call.start) != 0) continue;
    const std::vector<PathName> names = PathNames(call, processes);
    std::string path = "?";
    if (!names.empty()) {
      // Without a plain path, an execveat target is its directory fd's path joined with the name.
      path = !names.front().path.empty() ? names.front().path
                                          : names.front().fd_path + (names.front().name.empty() ? "" : "/") +
                                                names.front().name;
    }
    // The argv argument is index 1 for execve(path, argv, envp) and 2 for execveat(dirfd, path,
    // argv, envp, flags); envp follows it.
    const std::size_t argv = call.name == "execve" ? 1 : 2;
    const std::string program =
        "exec " + path + ' ' + Dump(call.args.size() > argv ? QuotedStrings(call.args[argv]) : std::vector<std::string>{});
    lines.push_back(program);
    if (call.args.size() <= argv + 1) continue;
    for (const std::string& variable : QuotedStrings(call.args[argv + 1])) {
      lines.push_back(program + " env " + Quoted(variable));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> RootConnections(std::string_view record, const std::vector<std::string>& served) {
  const std::vector<Call> calls = ReadCalls(record);
  Processes processes;
  for (const Call& call : calls) processes.Note(call);
  std::vector<std::string> lines;
  for (const Call& call : calls) {
    if (call.name != "connect" && call.name != "sendto" && call.name != "sendmsg" && call.name != "sendmmsg") continue;
    if (processes.UidAt(call.pid, call.start) != 0) continue;
    std::string args;
    for (const std::string& arg : call.args) args += arg + ", ";
    // Nine is the length of "sun_path="; an "@" right after it marks an abstract socket, and the
    // name is unquoted past that marker.
    for (std::size_t at = args.find("sun_path="); at != std::string::npos; at = args.find("sun_path=", at + 1)) {
      const bool abstract = args.compare(at + 9, 1, "@") == 0;
      const auto name = Unquote(args, at + 9 + (abstract ? 1 : 0));
      if (!name) continue;
      const std::string socket = (abstract ? "@" : "") + *name;
      if (std::find(served.begin(), served.end(), socket) == served.end()) continue;
      // The raw call line is cut to 200 characters to keep the report short.
      lines.push_back(call.name + ' ' + socket + " = " + call.result + "  (" + call.line.substr(0, 200) + ')');
    }
  }
  return lines;
}

std::vector<std::string> SnapshotRecordArguments(const std::string& record) {
  std::vector<std::string> args = RecordArguments(record);
  for (std::string& arg : args) {
    // The check rfind(..., 0) == 0 is a prefix test, so "trace=execve" becomes
    // "trace=execve,connect,sendto,sendmsg,sendmmsg".
    if (arg.rfind("trace=", 0) == 0) arg += ",connect,sendto,sendmsg,sendmmsg";
  }
  return args;
}

std::vector<std::string> Differences(const std::vector<std::string>& plain, const std::vector<std::string>& hostile,
                                     const std::vector<Normal>& normals, const std::vector<Allowed>& allowed) {
  std::map<std::string, int> count;  // plain's lines +1, hostile's -1
  for (const auto* lines : {&plain, &hostile}) {
    for (std::string line : *lines) {
      // Each normal applies in turn to the previous normal's result.
      for (const Normal& normal : normals) line = std::regex_replace(line, normal.pattern, normal.same);
      const bool may_differ = std::any_of(allowed.begin(), allowed.end(),
                                          [&](const Allowed& a) { return std::regex_search(line, a.line); });
      // Repeats count, so a line twice in plain and once in hostile nets +1.
      if (!may_differ) count[line] += lines == &plain ? 1 : -1;
    }
  }
  std::vector<std::string> differences;
  for (const auto& [line, n] : count) {
    // Map order gives the sorting; a net count of +2 gives two "- " lines.
    for (int i = 0; i < std::abs(n); ++i) differences.push_back((n > 0 ? "- " : "+ ") + line);
  }
  return differences;
}

}  // namespace root_run
