// The installer's log file "kestrim_install.log" in the product temporary folder.
//
// A log call formats its line on the calling thread and queues it; one writer thread appends
// the queued lines to the file and flushes each. Root's run for another user writes the
// person's log through the person's process (platform/person/person.h), a batch of lines per
// request; the crash path then has no file. No levels, no rotation; each run is framed by
// a "log start" and a "log end" banner. Logging never fails visibly and never waits on the
// writer: the queue holds at most kQueueBytes, a line that does not fit is dropped and counted,
// and the writer then says in one line how many went.
//
//   WriteLogLine("download {} done, code {}", name, code);
//
// A line reads "[MM-DD HH:MM:SS.mmm] [<thread id>.<process id>][<function>]: <message>".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/file/user_space.h"
#include "platform/thread/mutex.h"

namespace base {

// Bare function name of a compiler signature: no class, namespace, return type or parameters;
// a lambda body is "operator ()".
std::string BareFunctionName(std::string_view signature);

// "Namespace::Class::Method" of a compiler signature: no return type, parameters or template
// arguments of the function; a lambda body gives the function it is written in.
std::string QualifiedFunctionName(std::string_view signature);

// The calling thread's kernel id.
uint32_t CurrentThreadId();

// "[MM-DD HH:MM:SS.mmm] " in local time.
std::string LogTimePrefix();

// One log call site: the format text (checked at compile time), the caller's thread and place.
template <typename... Args>
struct BasicLogCall {
  fmt::format_string<Args...> format;
  std::source_location location;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicLogCall(const S& text, std::source_location loc = std::source_location::current())
      : format(text), location(loc) {}
};
template <typename... Args>
using LogCall = BasicLogCall<std::type_identity_t<Args>...>;

class Logger {
 public:
  // A writer that falls behind (a slow disk, a flood of lines) costs dropped lines, not memory.
  static constexpr std::size_t kQueueBytes = 4 << 20;

  explicit Logger(std::size_t queue_bytes = kQueueBytes) : queue_bound_(queue_bytes) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens "<name>.log" in the product temporary folder and starts the writer. Once per logger.
  void Start(std::string_view name);
  // Writes the end banner, joins the writer, writes what is still queued, closes the file.
  void Stop();
  // A process without a log file of its own (the UI process): each message, without its
  // prefix, goes to `forward` on the writing thread. In place of Start, once per logger.
  void Forward(std::function<void(const std::string& message)> forward);

  template <typename... Args>
  void Write(LogCall<Args...> call, Args&&... args) {
    if (!running_.load(std::memory_order_acquire)) return;
    std::string message = fmt::format(call.format, std::forward<Args>(args)...);
    if (forward_) {
      forward_(message);
      return;
    }
    Queue(FormatLine(CurrentThreadId(), call.location, message));
  }

  // Queues a text as one line without prefix (the banners).
  void WriteRaw(std::string_view text);

  // Crash-safe path: writes `text` (a whole line, its line end included) to the open file with
  // one write(2), which O_APPEND keeps whole against the writer thread. Async-signal-safe.
  void WriteCrashLine(const char* text, std::size_t length) const;

  std::filesystem::path path() const;
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  static std::string FormatLine(uint32_t tid, const std::source_location& loc, std::string_view message);
  void Queue(std::string line);
  // Takes the queue and the count of lines dropped since the last take, as one line at its end.
  void TakeQueued(std::deque<std::string>& lines) REQUIRES(mutex_);
  void WriterThread();
  void WriteLines(std::deque<std::string>& lines);

  mutable platform::Mutex mutex_;
  std::condition_variable signal_;
  const std::size_t queue_bound_;
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> running_{false};
  std::function<void(const std::string&)> forward_;  // set once, before running_
  std::atomic<int> fd_{-1};
  // The log's folder when the person's process writes it (set in Start, used by the writer).
  platform::HeldFolder folder_;
  static constexpr std::size_t kPersonBatchBytes = 1 << 20;
  std::once_flag start_once_;
  std::thread writer_;
  std::filesystem::path path_;
};

Logger& GetAppLogger();

template <typename... Args>
void WriteLogLine(LogCall<Args...> call, Args&&... args) {
  GetAppLogger().Write<Args...>(std::move(call), std::forward<Args>(args)...);
}

}  // namespace base
