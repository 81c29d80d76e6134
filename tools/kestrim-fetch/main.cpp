// kestrim-fetch URL FILE [--threads N]
//
// Downloads URL into FILE with the installer's downloader: up to N parallel slices (1 to 100,
// default 1), resuming what an earlier run of the same URL and FILE left. Progress goes to
// standard error (one updated line on a terminal, a line a second otherwise); the exit status is
// the download's result code (0 for SUCCESSED, see teemo::Result), or 64 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kits/downloader/teemo.h"

namespace {

constexpr int kUsage = 64;

int Usage() {
  std::fprintf(stderr, "usage: kestrim-fetch URL FILE [--threads N]\n");
  return kUsage;
}

// Writes the progress line; the speed is the last one the downloader reported.
class ProgressLine {
 public:
  ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  void Speed(int64_t bytes_per_second) {
    std::lock_guard lock(mutex_);
    speed_ = bytes_per_second;
    if (!terminal_) Print('\n');
  }
  void Progress(int64_t total, int64_t done) {
    std::lock_guard lock(mutex_);
    total_ = total;
    done_ = done;
    if (terminal_) Print('\r');
  }
  void End() {
    std::lock_guard lock(mutex_);
    if (terminal_ && printed_) std::fputc('\n', stderr);
  }

 private:
  void Print(char end) {
    constexpr double kMiB = 1024.0 * 1024.0;
    if (total_ > 0) {
      std::fprintf(stderr, "%s%.1f / %.1f MiB (%d%%)  %.1f MiB/s   %s", end == '\r' ? "\r" : "", done_ / kMiB,
                   total_ / kMiB, static_cast<int>(done_ * 100 / total_), speed_ / kMiB, end == '\n' ? "\n" : "");
    } else {
      std::fprintf(stderr, "%s%.1f MiB  %.1f MiB/s   %s", end == '\r' ? "\r" : "", done_ / kMiB, speed_ / kMiB,
                   end == '\n' ? "\n" : "");
    }
    printed_ = true;
  }

  const bool terminal_;
  std::mutex mutex_;
  int64_t total_ = 0, done_ = 0, speed_ = 0;
  bool printed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return Usage();
  teemo::Teemo downloader;
  if (argc == 5) {
    if (std::strcmp(argv[3], "--threads") != 0) return Usage();
    char* end = nullptr;
    const long threads = std::strtol(argv[4], &end, 10);
    if (end == argv[4] || *end != '\0') return Usage();
    if (threads < 1 || threads > 100 || downloader.SetThreadNum(static_cast<int32_t>(threads)) != teemo::SUCCESSED) {
      std::fprintf(stderr, "kestrim-fetch: %s\n", teemo::GetResultString(teemo::INVALID_THREAD_NUM));
      return teemo::INVALID_THREAD_NUM;
    }
  }
  ProgressLine line;
  const teemo::Result result =
      downloader
          .Start(argv[1], argv[2], nullptr, [&](int64_t total, int64_t done) { line.Progress(total, done); },
                 [&](int64_t speed) { line.Speed(speed); })
          .get();
  line.End();
  if (result != teemo::SUCCESSED) std::fprintf(stderr, "kestrim-fetch: %s\n", teemo::GetResultString(result));
  return result;
}
