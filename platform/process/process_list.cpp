/*
 * FindProcessIdsByExeName walks the numeric entries of the proc root and asks ExeNameOf for each
 * one's executable name. It keeps the ids whose name matches case-insensitively and sorts them at
 * the end. ExeNameOf reads the exe link through ReadLink, and falls back to the first
 * NUL-separated field of cmdline when the link is empty or unreadable; both paths end in BaseName.
 */
#include "platform/process/process_list.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace platform::process {
namespace fs = std::filesystem;

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; other bytes must be equal, so UTF-8 names match byte for byte.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ReadLink(const fs::path& link) {
  std::string buffer(4096, '\0');
  // readlink writes no terminator and silently cuts the target at 4096 bytes, so the returned
  // count alone gives the string's length.
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string ExeNameOf(const fs::path& dir) {
  std::string target = ReadLink(dir / "exe");
  if (!target.empty()) {
    constexpr std::string_view kDeleted = " (deleted)";
    // Requiring the target to be longer than the mark keeps a target that is exactly " (deleted)".
    if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      target.resize(target.size() - kDeleted.size());
    }
    return BaseName(target);
  }
  std::ifstream cmdline(dir / "cmdline", std::ios::binary);
  std::string argv0;
  // An empty cmdline, as a kernel thread has, yields an empty name, which never matches because an
  // empty `name` is rejected first.
  std::getline(cmdline, argv0, '\0');
  return BaseName(argv0);
}

}  // namespace

std::vector<pid_t> FindProcessIdsByExeName(std::string_view name, const fs::path& proc_root) {
  std::vector<pid_t> found;
  if (name.empty()) return found;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    pid_t pid = 0;
    const auto [ptr, err] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    // Entries such as "self" fail the full-length parse and are skipped, as is an id of 0.
    if (err != std::errc() || ptr != entry.data() + entry.size() || pid <= 0) continue;
    if (EqualsIgnoringCase(ExeNameOf(it->path()), name)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

fs::path CurrentExecutablePath() { return ReadLink("/proc/self/exe"); }

}  // namespace platform::process
