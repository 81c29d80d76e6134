#include "platform/person/person.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/file/sealed_memory_file.h"
#include "platform/file/unique_fd.h"
#include "platform/named/local_requests.h"
#include "platform/person/files.h"
#include "platform/person/records.h"
#include "platform/person/sqlite_files.h"
#include "platform/process/process.h"
#include "platform/process/process_list.h"
#include "platform/process/user_session.h"
#include "platform/registry/store.h"
#include "platform/settings.h"
#include "platform/thread/mutex.h"

namespace platform::person {
namespace {

// After SIGKILL a process ends at once; one the kernel holds longer (a wait that is not
// killable) is left to the background reaper.
constexpr uint32_t kReapWaitMs = 1000;

std::atomic<void (*)(const std::string&)> g_notice{nullptr};

Mutex g_test_mutex;
std::filesystem::path g_program_for_test GUARDED_BY(g_test_mutex);
std::atomic<int64_t> g_bound_for_test_ms{0};
std::atomic<int64_t> g_budget_for_test_ms{0};
std::atomic<int64_t (*)()> g_clock_for_test{nullptr};

int64_t RequestBoundNs() {
  const int64_t test = g_bound_for_test_ms.load();
  return std::chrono::nanoseconds(test > 0 ? std::chrono::milliseconds(test) : kRequestBound).count();
}

int64_t RunBudgetNs() {
  const int64_t test = g_budget_for_test_ms.load();
  return std::chrono::nanoseconds(test > 0 ? std::chrono::milliseconds(test) : kRunBudget).count();
}

// The clock root counts its waits on the person on.
int64_t Now() {
  const auto clock = g_clock_for_test.load();
  return clock != nullptr ? clock() : SteadyNowNs();
}

// The program a test names instead of the running executable; empty when none.
std::filesystem::path ProgramForTest() {
  {
    MutexLock lock(g_test_mutex);
    if (!g_program_for_test.empty()) return g_program_for_test;
  }
  return Setting("PERSON_PROGRAM", "");
}

void Tell(const std::string& line) {
  if (auto* notice = g_notice.load()) notice(line);
}

// What ends a request that is not answered in time: the nearest of its own bound, what is left
// of the run's budget, and what is left of the stop's bound.
enum class Limit { kRequest, kBudget, kStop };

const char* PastLimit(Limit limit) {
  switch (limit) {
    case Limit::kRequest: return "a request passed its bound";
    case Limit::kBudget: return "the run's waits on it passed their budget";
    case Limit::kStop: return "a request passed the stop's bound";
  }
  return "";
}

constexpr char kCutAtTheStop[] = "a request was still in flight at the stop";

// Root's side of the one person's process of this run.
class Client {
 public:
  Route route() const {
    if (started_.load()) return running_.load() ? Route::kPerson : Route::kUnavailable;
    return ::geteuid() == GetInteractiveUser().uid ? Route::kDirect : Route::kUnavailable;
  }

  bool Start(std::string* failure) EXCLUDES(request_mutex_, state_mutex_) {
    MutexLock request(request_mutex_);
    if (started_.load()) return running_.load();
    const InteractiveUser user = GetInteractiveUser();
    // The person is this process itself (root at its own desk, or an ordinary user's run):
    // nobody else's space, no process.
    if (!SandboxRoot() && ::geteuid() == user.uid) return true;
    started_ = true;
    if (!SandboxRoot() && !user.has_account()) {
      return Failed(failure, "the interactive user has no account");
    }
    // The running executable is started from a sealed memory copy of what the kernel runs for
    // us: its file may be one only root can read, in a folder the person cannot search, or gone
    // (a self-update's newer installer), and the person gets the program and nothing of root's
    // to change.
    const std::filesystem::path named = ProgramForTest();
    const std::filesystem::path program = named.empty() ? process::CurrentExecutablePath() : named;
    UniqueFd running;
    if (named.empty()) {
      const UniqueFd own(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
      if (own) running = SealedMemoryCopy("KestrimInstaller.exe", own.get());
      if (!running) return Failed(failure, "the installer's own file cannot be copied, errno " + std::to_string(errno));
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return Failed(failure, "no socket pair, errno " + std::to_string(errno));
    }
    UniqueFd ours(fds[0]);
    const UniqueFd theirs(fds[1]);
    process::LaunchOptions options = LaunchOptionsFor(user, program.empty() ? "KestrimInstaller.exe" : program, theirs.get());
    if (running) {
      options.program_fd = running.get();
      options.program_fd_inherited = false;
    }
    process::LaunchResult started = process::Launch(options);
    if (started.error != 0) return Failed(failure, "start failed, error " + std::to_string(started.error));
    MutexLock state(state_mutex_);
    socket_ = std::move(ours);
    process_ = std::move(started.process);
    running_ = true;
    return true;
  }

  std::optional<Answer> Ask(Service service, std::string_view request) EXCLUDES(request_mutex_, state_mutex_) {
    if (route() != Route::kPerson) return std::nullopt;
    MutexLock lock(request_mutex_);
    if (!running_.load()) return std::nullopt;
    const int64_t start = Now();
    int64_t left = RequestBoundNs();
    Limit limit = Limit::kRequest;
    if (const int64_t budget = RunBudgetNs() - spent_ns_; budget <= left) {
      left = budget;
      limit = Limit::kBudget;
    }
    if (const int64_t stop = stop_deadline_.load(); stop >= 0 && stop - start <= left) {
      left = stop - start;
      limit = Limit::kStop;
    }
    // Nothing is left to wait: the person's space is unavailable from now on, nothing is sent.
    if (left <= 0) return Fail(PastLimit(limit));
    in_flight_ = true;
    std::optional<Answer> answer = Exchange(service, request, SteadyNowNs() + left, limit);
    in_flight_ = false;
    spent_ns_ += std::max<int64_t>(0, Now() - start);
    return answer;
  }

  void Stop(std::chrono::milliseconds wait) EXCLUDES(watch_mutex_) {
    if (!running_.load()) return;
    const int64_t deadline = Now() + std::chrono::nanoseconds(wait).count();
    int64_t earlier = stop_deadline_.load();
    while ((earlier < 0 || deadline < earlier) && !stop_deadline_.compare_exchange_weak(earlier, deadline)) {
    }
    // A request in flight gets until the deadline; the watch cuts it there.
    MutexLock lock(watch_mutex_);
    if (!watching_.joinable() && !watch_ended_) {
      try {
        watching_ = std::thread([this] { WatchTheStop(); });
      } catch (const std::system_error&) {
        // No thread: a request in flight ends at its own bound, every later one at the stop's.
      }
    }
    watch_changed_.notify_all();
  }

  void End(std::chrono::milliseconds wait) EXCLUDES(request_mutex_, state_mutex_, watch_mutex_) {
    if (running_.load()) {
      Stop(wait);
      const int64_t left = std::max<int64_t>(0, stop_deadline_.load() - Now());
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
      if (!request_mutex_.try_lock_until(until)) {
        Cut(kCutAtTheStop);
        request_mutex_.lock();
      }
      EndProcess(until);
      request_mutex_.unlock();
    }
    EndWatch();
  }

 private:
  bool Failed(std::string* failure, const std::string& why) {
    if (failure != nullptr) *failure = why;
    return false;
  }

  // One request and its answer, within `deadline` (steady clock) that `limit` set.
  std::optional<Answer> Exchange(Service service, std::string_view request, int64_t deadline, Limit limit)
      REQUIRES(request_mutex_) EXCLUDES(state_mutex_) {
    int fd = -1;
    {
      MutexLock state(state_mutex_);
      fd = socket_.get();
    }
    const uint32_t number = ++number_;
    switch (records::Pending(fd)) {
      case records::Between::kNothing: break;
      case records::Between::kRecord: return Fail("it sent a record out of turn");
      case records::Between::kClosed: return Fail("its socket closed");
    }
    const std::string record = records::EncodeRequest(number, service, request);
    switch (records::Send(fd, record, deadline)) {
      case records::Io::kDone: break;
      case records::Io::kTimeout: return Fail(PastLimit(limit));
      case records::Io::kBad: return std::nullopt;  // ours too large: nothing sent, it goes on
      case records::Io::kClosed: return Fail("its socket closed");
    }
    std::string received;
    switch (records::Receive(fd, &received, deadline)) {
      case records::Io::kDone: break;
      case records::Io::kTimeout: return Fail(PastLimit(limit));
      case records::Io::kBad: return Fail("it sent a record too large");
      case records::Io::kClosed: return Fail("its socket closed");
    }
    std::optional<records::Reply> reply = records::DecodeAnswer(received);
    if (!reply) return Fail("it sent a malformed record");
    if (reply->number != number) return Fail("it sent a record out of turn");
    return std::move(reply->answer);
  }

  // Ends the process (request_mutex_ held): the person's space is unavailable from now on.
  std::nullopt_t Fail(const std::string& why) REQUIRES(request_mutex_) EXCLUDES(state_mutex_) {
    MutexLock state(state_mutex_);
    Kill(why);
    process_.Wait(kReapWaitMs);
    process_ = process::Process();
    socket_.reset();
    return std::nullopt;
  }

  // Any thread: the request in flight ends now (its socket shut), and the process with it.
  void Cut(const std::string& why) EXCLUDES(state_mutex_) {
    MutexLock state(state_mutex_);
    if (!running_.load()) return;
    ::shutdown(socket_.get(), SHUT_RDWR);
    Kill(why);
  }

  // The process is killed and the route unavailable; told once.
  void Kill(const std::string& why) REQUIRES(state_mutex_) {
    if (!running_.exchange(false)) return;
    process_.Terminate();
    Tell("the person's process was ended, " + why + ": the person's files are unavailable");
  }

  // The socket closed, the process given until `until` to end, else killed; reaped.
  void EndProcess(std::chrono::steady_clock::time_point until) REQUIRES(request_mutex_) EXCLUDES(state_mutex_) {
    MutexLock state(state_mutex_);
    if (!running_.exchange(false)) return;
    ::shutdown(socket_.get(), SHUT_RDWR);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (process_.Wait(static_cast<uint32_t>(std::max<int64_t>(0, left.count()))) == process::kStillActive) {
      process_.Terminate();
      process_.Wait(kReapWaitMs);
    }
    process_ = process::Process();
    socket_.reset();
  }

  // On its own thread from the first stop: at the stop's bound a request still in flight is cut.
  void WatchTheStop() EXCLUDES(watch_mutex_) {
    {
      MutexLock lock(watch_mutex_);
      for (;;) {
        if (watch_ended_) return;
        const int64_t left = stop_deadline_.load() - Now();
        if (left <= 0) break;
        watch_changed_.wait_for(lock.native(), std::chrono::nanoseconds(left));
      }
    }
    if (in_flight_.load()) Cut(kCutAtTheStop);
  }

  void EndWatch() EXCLUDES(watch_mutex_) {
    std::thread watching;
    {
      MutexLock lock(watch_mutex_);
      watch_ended_ = true;
      watching = std::move(watching_);
    }
    watch_changed_.notify_all();
    if (watching.joinable()) watching.join();
  }

  Mutex request_mutex_;  // one request in flight; held across it
  Mutex state_mutex_ ACQUIRED_AFTER(request_mutex_);  // the process and socket, against a cut from another thread
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> in_flight_{false};
  std::atomic<int64_t> stop_deadline_{-1};  // on Now()'s clock; -1 before the stop
  uint32_t number_ GUARDED_BY(request_mutex_) = 0;
  int64_t spent_ns_ GUARDED_BY(request_mutex_) = 0;  // the run's waits on the process so far
  UniqueFd socket_ GUARDED_BY(state_mutex_);
  process::Process process_ GUARDED_BY(state_mutex_);
  Mutex watch_mutex_;
  std::condition_variable watch_changed_;
  std::thread watching_ GUARDED_BY(watch_mutex_);
  bool watch_ended_ GUARDED_BY(watch_mutex_) = false;
};

Client& TheClient() {
  static Client* client = new Client();  // outlives every thread that may ask at exit
  return *client;
}

}  // namespace

Route RouteToPersonsSpace() { return TheClient().route(); }

std::optional<Answer> Ask(Service service, std::string_view request) { return TheClient().Ask(service, request); }

namespace {

Answer ServeRegistry(std::string_view request) {
  Answer answer;
  answer.status = registry::ServeHiveRequest(request, &answer.bytes);
  return answer;
}

// What the person's side serves: each service of services.h and its handler.
struct ServiceEntry {
  Service service;
  Answer (*serve)(std::string_view request);
};
constexpr ServiceEntry kServices[] = {
    {Service::kFiles, &files::Serve},
    {Service::kRegistry, &ServeRegistry},
    {Service::kNamed, &named::ServeNamed},
    {Service::kDatabase, &sqlite::Serve},
};

}  // namespace

Answer Serve(Service service, std::string_view request) {
  for (const ServiceEntry& entry : kServices) {
    if (entry.service == service) return entry.serve(request);
  }
  return Answer{kNotServed, {}};
}

Answer AskOrUnavailable(Service service, std::string_view request) {
  std::optional<Answer> answer = Ask(service, request);
  return answer ? std::move(*answer) : Answer{kUnavailable, {}};
}

bool Start(std::string* failure) { return TheClient().Start(failure); }

void Stop(std::chrono::milliseconds wait) { TheClient().Stop(wait); }

void End(std::chrono::milliseconds wait) { TheClient().End(wait); }

int RunPersonsProcess(int fd) { return RunPersonsProcess(fd, nullptr); }

int RunPersonsProcess(int fd, ServerForTest server) {
  std::string record;
  for (;;) {
    switch (records::Receive(fd, &record, -1)) {
      case records::Io::kDone: break;
      case records::Io::kClosed: return 0;
      default: return 1;
    }
    const std::optional<records::Request> request = records::DecodeRequest(record);
    if (!request) return 1;
    std::optional<Answer> answer;
    if (server != nullptr) answer = server(request->service, request->bytes, fd, request->number);
    if (!answer) answer = Serve(request->service, request->bytes);
    if (answer->bytes.size() + records::kAnswerHeadBytes > kMaxRecordBytes) answer = Answer{EFBIG, {}};
    if (records::Send(fd, records::EncodeAnswer(request->number, *answer), -1) != records::Io::kDone) return 1;
  }
}

void SetNotice(void (*notice)(const std::string& line)) { g_notice.store(notice); }

process::LaunchOptions LaunchOptionsFor(const InteractiveUser& user, const std::filesystem::path& program,
                                        int socket_fd) {
  process::LaunchOptions options;
  options.program = program.string();
  options.args = {kPersonRoleArgument};
  // The person's own ids and groups for good, no capabilities, no new privileges.
  options.as_interactive_user = true;
  options.user = user;
  options.no_new_privileges = true;
  options.standard_streams = process::LaunchOptions::StandardStreams{};
  options.inherit_fd = socket_fd;
  // Nor root's terminal: a key typed there (^C, ^\, ^Z) or its hang-up is root's stop to take,
  // and must not end the process that still writes the run's log as it ends.
  options.own_session = true;
  options.directory = "/";
  // What it makes gets the modes asked for, whatever umask the person carried in.
  options.umask = 022;
  // Only the person's own places (as any program started for the person has them) and what the
  // served code reads: the sandbox root and the tests' sanitizer settings.
  std::vector<std::string> environment;
  if (!SandboxRoot()) {
    if (!user.home.empty()) environment.push_back("HOME=" + user.home.string());
    environment.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid));
  }
  for (const char* name : process::kSandboxCarriedVariables) {
    const std::string_view variable(name);
    const bool sanitizer = variable.ends_with("SAN_OPTIONS");
    if (!sanitizer && !SandboxRoot()) continue;
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  options.environment = std::move(environment);
  return options;
}

void SetProgramForTest(std::filesystem::path program) {
  MutexLock lock(g_test_mutex);
  g_program_for_test = std::move(program);
}

void SetRequestBoundForTest(std::chrono::milliseconds bound) { g_bound_for_test_ms = bound.count(); }

void SetRunBudgetForTest(std::chrono::milliseconds budget) { g_budget_for_test_ms = budget.count(); }

void SetClockForTest(int64_t (*now_ns)()) { g_clock_for_test = now_ns; }

}  // namespace platform::person
