/*
 * Launches a program with one end of a pipe as its output, reads the other end until end of file
 * and then reaps the child, all against one deadline. When the deadline passes, the child is
 * terminated, reaped and logged, and the result is empty.
 */
#include "base/system/capture_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/log/logger.h"
#include "platform/file/unique_fd.h"
#include "platform/process/launch.h"

namespace base {
namespace {

// Time left in whole milliseconds, truncated, so less than 1 ms left counts as 0 and leads to
// giving up.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

std::string GiveUp(platform::process::Process& process, const std::string& program, std::chrono::milliseconds timeout) {
  process.Terminate();
  process.Wait(platform::process::kInfinite);
  WriteLogLine("{} did not finish within {} ms", program, timeout.count());
  return {};
}

}  // namespace

std::string RunAndCaptureOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty()) return {};
  int ends[2];
  // O_CLOEXEC keeps both ends out of any other program this process starts.
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);

  // The launcher gives the child default signal handling and no descriptor of ours but these.
  platform::process::LaunchOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.standard_streams = {.output_fd = write_end.get()};
  platform::process::LaunchResult started = platform::process::Launch(options);
  // The parent's copy of the write end must close here: while it stays open, the read below never
  // sees end of file, even after the child has exited.
  write_end.reset();
  if (started.error != 0) return {};
  platform::process::Process& process = started.process;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  char buffer[4096];
  for (;;) {
    const auto left = Left(deadline);
    if (left.count() <= 0) return GiveUp(process, argv[0], timeout);
    pollfd p{read_end.get(), POLLIN, 0};
    // Each poll waits at most one second, so the deadline is checked again at least once a second;
    // the cap also keeps the value within int.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(read_end.get(), buffer, sizeof(buffer));
    // 0 is end of file: every writer has closed its end.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  // Output closed: the program has ended or is about to; one that closed its output but keeps
  // running is still bounded by the deadline.
  const auto left = Left(deadline);
  if (left.count() <= 0 ||
      process.Wait(static_cast<uint32_t>(left.count())) == platform::process::kStillActive) {
    return GiveUp(process, argv[0], timeout);
  }
  return output;
}

}  // namespace base
