/*
 * Turns an executable name into open process handles or a single id through the platform's name
 * search, and splits the running program's own path into its folder and its bare name.
 */
#include "base/process/process_lookup.h"

#include "platform/process/process_list.h"

namespace base {
namespace proc = platform::process;

std::vector<proc::Process> FindProcessesByName(const std::string& exe_name) {
  std::vector<proc::Process> handles;
  for (pid_t pid : proc::FindProcessIdsByExeName(exe_name)) {
    // A listed process may end before it is opened; its invalid handle is skipped, not returned.
    proc::Process p = proc::Process::Open(pid);
    if (p.valid()) handles.push_back(std::move(p));
  }
  return handles;
}

uint32_t FindProcessId(const std::string& exe_name) {
  const auto pids = proc::FindProcessIdsByExeName(exe_name);
  // The front of the search's list is taken; 0 also stands for no match.
  return pids.empty() ? 0 : static_cast<uint32_t>(pids.front());
}

std::string GetModuleDirectory() {
  const std::string path = proc::CurrentExecutablePath().string();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // The last component and the separators before it go; the root stays "/".
  const auto keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string GetExeBaseName() {
  std::string name = proc::CurrentExecutablePath().string();
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // Only the last dot counts: "setup.tar.gz" gives "setup.tar", and ".hidden" becomes empty.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

}  // namespace base
