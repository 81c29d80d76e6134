/*
 * Runs a piece of work either in the calling process or in a forked child that reports back over a
 * pipe. The child notes its resident memory before the work, reads its peak from getrusage after
 * it, and writes a fixed Report followed by the work's text. The parent reads to end of file,
 * reaps the child and rebuilds a ChildMemory from those bytes. A child killed by a signal yields
 * only end_signal, and the one-argument overload turns that case into nothing.
 */
#include "tests/support/child_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testing_support {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kTextMax = 64 * 1024;

// Resident memory now: the second field of /proc/self/statm counts pages, so it is scaled by the
// page size; 0 when the file cannot be opened or parsed.
std::uint64_t ResidentBytes() {
  unsigned long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// What the child sends ahead of its text.
struct Report {
  std::uint64_t peak_growth_bytes;
  std::int64_t result;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<ChildMemory> MeasureInChild(const std::function<std::int64_t()>& work) {
  auto run = MeasureInChild([&work](std::string&) { return work(); }, ChildOptions{});
  if (run && run->end_signal != 0) return std::nullopt;
  return run;
}

std::optional<ChildMemory> MeasureInChild(const std::function<std::int64_t(std::string& text)>& work,
                                          const ChildOptions& options) {
  if (kSanitized && !options.always_fork) {
    ChildMemory in_process;
    in_process.result = work(in_process.text);
    return in_process;
  }
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (options.time_limit_seconds > 0) ::alarm(options.time_limit_seconds);
    const std::uint64_t start = ResidentBytes();
    std::string text;
    Report report{};
    report.result = work(text);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux; e.g. a start of 10 MiB and a peak of 14 MiB give a
    // growth of 4 MiB, and a peak below the start gives 0.
    const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    report.peak_growth_bytes = peak > start ? peak - start : 0;
    if (text.size() > kTextMax) text.resize(kTextMax);
    // The Report's raw bytes go first; the parent, built from the same code, copies them back into
    // the same struct layout.
    const bool sent = WriteAll(fds[1], reinterpret_cast<const char*>(&report), sizeof report) &&
                      WriteAll(fds[1], text.data(), text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  // The write end was closed just above, so read returns 0 once the child exits and its end
  // closes.
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    ChildMemory ended;
    ended.end_signal = WTERMSIG(status);
    return ended;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || reply.size() < sizeof(Report)) return std::nullopt;
  Report report{};
  std::memcpy(&report, reply.data(), sizeof report);
  ChildMemory got;
  got.measured = true;
  got.peak_growth_bytes = report.peak_growth_bytes;
  got.result = report.result;
  got.text = reply.substr(sizeof report);
  return got;
}

}  // namespace testing_support
