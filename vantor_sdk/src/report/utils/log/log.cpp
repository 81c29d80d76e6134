/*
 * Implements the kit's file debug log: statements become LogRecords pushed onto a queue in shared
 * State. A detached writer thread drains the queue in batches into a LogFile, which reaches the
 * file only through a held folder descriptor and rotates it to ".bak" past the size limit.
 * Logger::Instance creates the logger, starts the writer and registers an atexit hook that only
 * raises the stop flags. Both the logger and the writer hold the State through a shared_ptr. The
 * writer finishes with an "End..." line once it sees stop.
 */
#include "vantor_sdk/src/report/utils/log/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log/logger.h"
#include "base/system/module.h"
#include "platform/clock.h"
#include "platform/file/root_tree.h"
#include "vantor_sdk/src/report/utils/debug_log.h"

namespace Vantor {

// Shared by the Logger and the writer thread; queue and stop are only touched under mutex, and
// wake signals new records or stop.
struct Logger::State {
  std::filesystem::path path;
  uint64_t rotate_bytes = kRotateBytes;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<LogRecord> queue;
  bool stop = false;  // under mutex
};

namespace {

constexpr std::size_t kNameRoom = 259;
// The file is read with the product's Windows tools too: lines end in CR LF.
constexpr const char* kLineEnd = "\r\n";

// Namespace scope, constant-initialised: valid during the whole exit-time teardown.
std::atomic<bool> g_stopped{false};
std::mutex g_test_mutex;
std::filesystem::path* g_test_path = nullptr;
// Read once at Start, so a test must set it before the first statement.
std::atomic<uint64_t> g_rotate_bytes{Logger::kRotateBytes};

// ms 1500 gives the local time of second 1 with ":500" as the millisecond field.
std::string LocalTime(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Levels 0 and 1, and any unknown level, print as "Info".
const char* LevelName(int level) {
  switch (level) {
    case 2: return "Warn";
    case 3: return "Error";
    default: return "Info";
  }
}

// The kernel thread id, not the C++ std::thread id.
uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// The writer: takes the whole queue at each pass, writes it, rotates the file when it grew
// beyond the limit. It holds the shared state, so it never outlives what it uses.
void WriterLoop(std::shared_ptr<Logger::State> state) {
  LogFile file(state->path);
  if (!file.writing()) {
    base::WriteLogLine("analytics debug log not written: {}", file.why());
    // With the folder not held, stop is raised and the queue emptied, so every later Write returns
    // without queuing.
    std::lock_guard lock(state->mutex);
    state->stop = true;
    state->queue.clear();
    return;
  }
  for (;;) {
    std::deque<LogRecord> batch;
    bool stop = false;
    {
      std::unique_lock lock(state->mutex);
      while (!state->stop && state->queue.empty()) state->wake.wait_for(lock, std::chrono::seconds(1));
      // Swapping takes the whole queue at once, so the file writes happen without the mutex and
      // writers never wait on I/O.
      batch.swap(state->queue);
      stop = state->stop;
    }
    for (const LogRecord& record : batch) file.Append(Logger::FormatLine(record) + kLineEnd);
    // Records queued before stop are written first, so the last batch is not lost.
    if (stop) break;
    if (file.Size() > state->rotate_bytes) file.Rotate();
  }
  file.Append(LocalTime(platform::WallNowMs()) + " End..." + kLineEnd);
  if (file.Size() > state->rotate_bytes) file.Rotate();
}

std::string Cut(std::string_view text) { return std::string(text.substr(0, kNameRoom)); }

}  // namespace

LogFile::LogFile(const std::filesystem::path& path) : name_(path.filename().string()) {
  platform::RootFolder folder = platform::RootFolder::Open(path.parent_path());
  if (!folder) {
    why_ = folder.why();
    return;
  }
  // Keeps its own close-on-exec duplicate of the held folder's descriptor, since the local
  // RootFolder ends here.
  folder_.reset(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!folder_) why_ = fmt::format("{}: {}", path.parent_path().string(), std::strerror(errno));
}

void LogFile::Append(std::string_view text) {
  if (!folder_) return;
  if (!file_) {
    // After a rotation, O_TRUNC starts an empty file; otherwise appends go to the existing one.
    // O_NOFOLLOW refuses a symlink in the file's place.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (rotated_ ? O_TRUNC : O_APPEND);
    file_.reset(::openat(folder_.get(), name_.c_str(), flags, 0644));
    rotated_ = false;
  }
  if (file_) platform::WriteAll(file_.get(), text);
}

uint64_t LogFile::Size() const {
  struct stat st {};
  // A file never opened or after Rotate reports 0, so no rotation is triggered until the next
  // Append reopens it.
  return file_ && ::fstat(file_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void LogFile::Rotate() {
  if (!file_) return;
  file_.reset();
  const std::string backup = name_ + ".bak";
  ::unlinkat(folder_.get(), backup.c_str(), 0);
  ::renameat(folder_.get(), name_.c_str(), folder_.get(), backup.c_str());
  // Set even if the rename failed, so the next open truncates whatever file is still under the
  // name.
  rotated_ = true;
}

Logger::Logger() : state_(std::make_shared<State>()) {}

Logger& Logger::Instance() {
  // Never destroyed: a statement racing the exit-time teardown still finds a live object.
  static Logger* logger = [] {
    auto* l = new Logger();
    l->Start();
    // The hook never joins the detached writer; it only raises both stop flags and wakes the
    // writer.
    std::atexit([] {
      g_stopped.store(true);
      auto& state = *Logger::Instance().state_;
      {
        std::lock_guard lock(state.mutex);
        state.stop = true;
      }
      state.wake.notify_all();
    });
    return l;
  }();
  return *logger;
}

void Logger::Start() {
  state_->path = DefaultPath();
  state_->rotate_bytes = g_rotate_bytes.load();
  // The thread gets its own copy of the shared_ptr, which keeps State alive even if the Logger
  // were gone.
  std::thread(WriterLoop, state_).detach();
  // Level 0 makes the start line print as "Info".
  Write(0, __FILE__, "Vantor::Logger::Start", __LINE__, ThreadId(), "Start...");
}

void Logger::Write(int level, std::string_view file, std::string_view function, int line, uint32_t thread_id,
                   std::string_view message) {
  LogRecord record;
  record.level = level;
  record.file = Cut(file);
  record.function = Cut(function);
  record.line = line;
  record.thread_id = thread_id;
  record.message.assign(message);
  record.time_ms = platform::WallNowMs();
  {
    std::lock_guard lock(state_->mutex);
    // After stop, records are dropped instead of queued where no writer would take them.
    if (state_->stop) return;
    state_->queue.push_back(std::move(record));
  }
  state_->wake.notify_one();
}

bool Logger::Stopped() { return g_stopped.load(); }

std::filesystem::path Logger::DefaultPath() {
  {
    std::lock_guard lock(g_test_mutex);
    // A test path, once set, wins over the executable's folder.
    if (g_test_path) return *g_test_path;
  }
  return base::GetModuleFilePath().parent_path() / "vantor_report.log";
}

void Logger::SetPathForTest(std::filesystem::path path) {
  std::lock_guard lock(g_test_mutex);
  delete g_test_path;
  g_test_path = new std::filesystem::path(std::move(path));
}

void Logger::SetRotateBytesForTest(uint64_t bytes) { g_rotate_bytes.store(bytes); }

std::string Logger::FormatLine(const LogRecord& record) {
  std::string_view file = record.file;
  // "src/a/log.cpp" and "src\a\log.cpp" both print as "log.cpp".
  const std::size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return LocalTime(record.time_ms) +
         fmt::format(" [tid={}][{}][{}:{}@:{}] ", record.thread_id, LevelName(record.level), file, record.function,
                     record.line) +
         record.message;
}

void InstallDebugLogSink() {
  SetDebugLogSink([](int level, const std::source_location& where, std::string_view message) {
    // Once the exit hook ran, statements return before calling Instance and touching the logger.
    if (Logger::Stopped()) return;
    Logger::Instance().Write(level, where.file_name(), base::QualifiedFunctionName(where.function_name()),
                             static_cast<int>(where.line()),
                             ThreadId(), message);
  });
}

}  // namespace Vantor
