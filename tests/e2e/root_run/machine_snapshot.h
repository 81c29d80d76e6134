// The machine's side of a root run as lines two runs can be compared by: every entry of the
// machine's folders (owner, mode, access and default ACL, content), the machine hive's values,
// every program root started (arguments and environment) and every connection root made to a
// socket the test serves. Taken inside the run's private machine (private_machine.h), right after
// the run.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace root_run {

// The folders whose every entry is taken: the install folders (all of /opt), the data folder,
// the machine's registry and tables, the machine-wide menu entries and root's runtime folder.
const std::vector<std::filesystem::path>& MachineFolders();

// One line per entry of `folder` and below, links not followed:
// "tree \"/opt/x/a.so\" file 0:0 0644 acl=- md5=…" (a folder adds "default=…"). A named ACL entry
// reads "u:65534:rwx"; names and texts are quoted as JSON, so a line is one line.
std::vector<std::string> TreeLines(const std::filesystem::path& folder);

// One line per value of a hive exported by "kestrim-reg export" (its JSON):
// "hive HKEY_LOCAL_MACHINE\SOFTWARE\… Name REG_SZ data".
std::vector<std::string> HiveLines(const nlohmann::json& exported);

// One line per program a process running as root started in the "strace -f" record, the
// record's first start (the run itself, as the test started it) left out, and one per variable
// of its environment: "exec /opt/x/Setup.exe [argv…]", "exec /opt/x/Setup.exe [argv…] env \"A=b\"".
std::vector<std::string> RootProgramLines(std::string_view record);

// One line per call of a process running as root that reached for a socket in `served` (a path,
// or "@name" for an abstract one): connect, sendto, sendmsg.
std::vector<std::string> RootConnections(std::string_view record, const std::vector<std::string>& served);

// The arguments strace needs before "--" for the record the functions above read: the judge's
// (RecordArguments) and the sends.
std::vector<std::string> SnapshotRecordArguments(const std::string& record);

// What differs from run to run whoever runs it (a time, a pid, a random name): each match of
// `pattern` in a line is replaced by `same` before lines are compared.
struct Normal {
  std::regex pattern;
  std::string same;
  std::string why;
};

// A per-user output two runs may differ in, with why: a line that matches is not compared.
struct Allowed {
  std::regex line;
  std::string why;
};

// The lines only one run has, normalised, each marked "- " (plain) or "+ " (hostile), sorted by
// line.
std::vector<std::string> Differences(const std::vector<std::string>& plain, const std::vector<std::string>& hostile,
                                     const std::vector<Normal>& normals, const std::vector<Allowed>& allowed);

}  // namespace root_run
