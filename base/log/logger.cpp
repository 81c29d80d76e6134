#include "base/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "platform/file/unique_fd.h"
#include "platform/person/sqlite_files.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/thread/mutex.h"

namespace base {
namespace fs = std::filesystem;

namespace {

const std::string kRule(65, '=');

}  // namespace

std::string QualifiedFunctionName(std::string_view sig) {
  // Cut the parameter list: the first '(' outside template brackets.
  int depth = 0;
  std::size_t end = sig.size();
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, end);
  // Drop template arguments of the function itself.
  if (!head.empty() && head.back() == '>') {
    int d = 0;
    for (std::size_t i = head.size(); i-- > 0;) {
      if (head[i] == '>') ++d;
      else if (head[i] == '<' && --d == 0) {
        head = head.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: everything up to the last blank outside template brackets.
  depth = 0;
  for (std::size_t i = head.size(); i-- > 0;) {
    const char c = head[i];
    if (c == '>') ++depth;
    else if (c == '<' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      head = head.substr(i + 1);
      break;
    }
  }
  while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.remove_prefix(1);
  return std::string(head);
}

std::string BareFunctionName(std::string_view sig) {
  if (sig.find("<lambda") != std::string_view::npos) return "operator ()";
  const std::string qualified = QualifiedFunctionName(sig);
  const std::size_t scope = qualified.rfind("::");
  return scope == std::string::npos ? qualified : qualified.substr(scope + 2);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::string LogTimePrefix() {
  using namespace std::chrono;
  const auto ticks = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() * 10;
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] ", std::string_view(text, n), (ticks / 10'000) % 1000);
}

Logger::~Logger() {
  if (writer_.joinable()) Stop();
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Logger::Start(std::string_view name) {
  std::call_once(start_once_, [&] {
    const fs::path folder = platform::ProductTempFolder();
    {
      platform::MutexLock lock(mutex_);
      // A user without a temporary folder has no log file.
      path_ = folder.empty() ? folder : folder / (std::string(name) + ".log");
    }
    // The temporary folder is private to the user; the log folder beneath it too. Every step
    // is taken from the one above, so a link planted on the way ends the walk.
    const platform::HeldFolder vendor = platform::HeldFolder::Open(folder.parent_path(), true, 0700);
    struct stat st {};
    if (vendor && vendor.Stat(folder.filename().native(), &st) && !S_ISDIR(st.st_mode)) {
      vendor.Remove(folder.filename().native());
    }
    platform::HeldFolder logs = vendor.Sub(folder.filename().native(), true, 0700);
    if (logs.through_person()) {
      // Root writes the person's log through the person's process: each batch one request.
      folder_ = std::move(logs);
    } else {
      // A regular file only: a FIFO planted at the name neither blocks nor takes the lines.
      platform::UniqueFd file = logs.OpenFile(path_.filename().native(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (file) fd_.store(file.release());
    }
    running_.store(true, std::memory_order_release);
    writer_ = std::thread(&Logger::WriterThread, this);
    WriteRaw("\n\n" + kRule + "\n" + LogTimePrefix() + " log start");
  });
}

void Logger::Stop() {
  {
    platform::MutexLock lock(mutex_);
    running_.store(false, std::memory_order_release);
  }
  signal_.notify_one();
  if (writer_.joinable()) {
    if (writer_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    writer_.join();
  }
  std::deque<std::string> rest;
  {
    platform::MutexLock lock(mutex_);
    TakeQueued(rest);
  }
  // The end banner last, whatever was queued or dropped before it.
  if (fd_.load() >= 0 || folder_) {
    rest.push_back(LogTimePrefix() + " log end\n" + kRule);
    WriteLines(rest);
  }
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Logger::WriteRaw(std::string_view text) {
  if (!running_.load(std::memory_order_acquire)) return;
  Queue(std::string(text));
}

void Logger::WriteCrashLine(const char* text, std::size_t length) const {
  const int fd = fd_.load();
  if (fd < 0) return;
  platform::WriteAll(fd, text, length);
}

fs::path Logger::path() const {
  platform::MutexLock lock(mutex_);
  return path_;
}

std::string Logger::FormatLine(uint32_t tid, const std::source_location& loc, std::string_view message) {
  static const int pid = ::getpid();
  return fmt::format("{}[{}.{}][{}]: {}", LogTimePrefix(), tid, pid, BareFunctionName(loc.function_name()),
                     message);
}

void Logger::Forward(std::function<void(const std::string& message)> forward) {
  std::call_once(start_once_, [&] {
    forward_ = std::move(forward);
    running_.store(true, std::memory_order_release);
  });
}

void Logger::Queue(std::string line) {
  {
    platform::MutexLock lock(mutex_);
    if (queued_bytes_ + line.size() > queue_bound_) {
      ++dropped_;
    } else {
      queued_bytes_ += line.size();
      queue_.push_back(std::move(line));
    }
  }
  signal_.notify_one();
}

void Logger::TakeQueued(std::deque<std::string>& lines) {
  lines.swap(queue_);
  queued_bytes_ = 0;
  if (const uint64_t dropped = std::exchange(dropped_, 0); dropped != 0) {
    lines.push_back(FormatLine(CurrentThreadId(), std::source_location::current(),
                               fmt::format("log queue full, {} lines dropped", dropped)));
  }
}

void Logger::WriterThread() {
  std::deque<std::string> lines;
  for (;;) {
    {
      platform::MutexLock lock(mutex_);
      // The predicate keeps lines queued while writing and a stop request from being missed.
      signal_.wait(lock.native(),
                   [&]() REQUIRES(mutex_) {
                     return !queue_.empty() || dropped_ != 0 || !running_.load(std::memory_order_acquire);
                   });
      if (queue_.empty() && dropped_ == 0) return;  // stopped, nothing left for this thread
      TakeQueued(lines);
    }
    WriteLines(lines);
    lines.clear();
  }
}

void Logger::WriteLines(std::deque<std::string>& lines) {
  if (folder_) {
    std::string batch;
    for (const std::string& line : lines) {
      // One request stays well within the person's records.
      if (batch.size() + line.size() + 1 > kPersonBatchBytes && !batch.empty()) {
        folder_.Append(path_.filename().native(), batch, 0600);
        batch.clear();
      }
      batch.append(line).push_back('\n');
    }
    if (!batch.empty()) folder_.Append(path_.filename().native(), batch, 0600);
    return;
  }
  const int fd = fd_.load();
  if (fd < 0) return;
  for (std::string& line : lines) {
    line.push_back('\n');
    platform::WriteAll(fd, line.data(), line.size());
  }
}

namespace {

void LogUnavailableSqliteFile(const std::string& file, int waited_ms) {
  WriteLogLine("sqlite file unavailable for the rest of the run, busy for {} ms: {}", waited_ms, file);
}

}  // namespace

Logger& GetAppLogger() {
  static Logger logger;
  // A user's SQLite file that stops being waited for says so once, in the run's log.
  static const bool noticed = [] {
    platform::person::sqlite::SetBusyNotice(&LogUnavailableSqliteFile);
    return true;
  }();
  (void)noticed;
  return logger;
}

}  // namespace base
