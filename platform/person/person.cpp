#include "platform/person/person.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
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

namespace platform::person {
namespace {

// After SIGKILL a process ends at once; one the kernel holds longer (a wait that is not
// killable) is left to the background reaper.
constexpr uint32_t kReapWaitMs = 1000;

std::atomic<void (*)(const std::string&)> g_notice{nullptr};

std::mutex g_test_mutex;
std::filesystem::path g_program_for_test;
std::atomic<int64_t> g_bound_for_test_ms{0};

std::chrono::milliseconds RequestBound() {
  const int64_t test = g_bound_for_test_ms.load();
  return test > 0 ? std::chrono::milliseconds(test) : kRequestBound;
}

// The program a test names instead of the running executable; empty when none.
std::filesystem::path ProgramForTest() {
  {
    std::lock_guard lock(g_test_mutex);
    if (!g_program_for_test.empty()) return g_program_for_test;
  }
  return Setting("PERSON_PROGRAM", "");
}

void Tell(const std::string& line) {
  if (auto* notice = g_notice.load()) notice(line);
}

// Root's side of the one person's process of this run.
class Client {
 public:
  Route route() const {
    if (started_.load()) return running_.load() ? Route::kPerson : Route::kUnavailable;
    return ::geteuid() == GetInteractiveUser().uid ? Route::kDirect : Route::kUnavailable;
  }

  bool Start(std::string* failure) {
    std::unique_lock request(request_mutex_);
    if (started_.load()) return running_.load();
    const InteractiveUser user = GetInteractiveUser();
    // The person is this process itself (root at its own desk, or an ordinary user's run):
    // nobody else's space, no process.
    if (!SandboxRoot() && ::geteuid() == user.uid) return true;
    started_ = true;
    if (!SandboxRoot() && !user.has_account()) {
      return Failed(failure, "the interactive user has no account");
    }
    // The running executable is started from the file the kernel holds for us: its folder may
    // be one the person cannot search, or gone (a self-update's download folder).
    const std::filesystem::path named = ProgramForTest();
    const std::filesystem::path program = named.empty() ? process::CurrentExecutablePath() : named;
    UniqueFd running;
    if (named.empty()) {
      running.reset(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
      if (!running) return Failed(failure, "the installer's own file cannot be opened, errno " + std::to_string(errno));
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
    std::lock_guard state(state_mutex_);
    socket_ = std::move(ours);
    process_ = std::move(started.process);
    running_ = true;
    return true;
  }

  std::optional<Answer> Ask(Service service, std::string_view request) {
    if (route() != Route::kPerson) return std::nullopt;
    std::unique_lock lock(request_mutex_);
    if (!running_.load()) return std::nullopt;
    const int fd = socket_.get();
    const uint32_t number = ++number_;
    int64_t deadline = SteadyNowNs() + std::chrono::nanoseconds(RequestBound()).count();
    const int64_t ending = end_deadline_.load();
    if (ending >= 0 && ending < deadline) deadline = ending;
    if (records::Pending(fd)) return Fail("it sent a record out of turn");
    const std::string record = records::EncodeRequest(number, service, request);
    switch (records::Send(fd, record, deadline)) {
      case records::Io::kDone: break;
      case records::Io::kTimeout: return Fail("a request passed its bound");
      case records::Io::kBad: return std::nullopt;  // ours too large: nothing sent, it goes on
      case records::Io::kClosed: return Fail("its socket closed");
    }
    std::string received;
    switch (records::Receive(fd, &received, deadline)) {
      case records::Io::kDone: break;
      case records::Io::kTimeout: return Fail("a request passed its bound");
      case records::Io::kBad: return Fail("it sent a record too large");
      case records::Io::kClosed: return Fail("its socket closed");
    }
    std::optional<records::Reply> reply = records::DecodeAnswer(received);
    if (!reply) return Fail("it sent a malformed record");
    if (reply->number != number) return Fail("it sent a record out of turn");
    return std::move(reply->answer);
  }

  void Stop(std::chrono::milliseconds wait) {
    const int64_t deadline = SteadyNowNs() + std::chrono::nanoseconds(wait).count();
    int64_t earlier = end_deadline_.load();
    while ((earlier < 0 || deadline < earlier) && !end_deadline_.compare_exchange_weak(earlier, deadline)) {
    }
    // A request in flight gets until the deadline; past it the process goes, which ends it.
    std::unique_lock lock(request_mutex_, std::defer_lock);
    if (!lock.try_lock_until(std::chrono::steady_clock::now() + wait)) {
      Kill("a request was still in flight at the stop");
      lock.lock();
    }
  }

  void End(std::chrono::milliseconds wait) {
    const int64_t deadline = SteadyNowNs() + std::chrono::nanoseconds(wait).count();
    Stop(wait);
    std::unique_lock lock(request_mutex_);
    if (!running_.exchange(false)) return;
    std::lock_guard state(state_mutex_);
    ::shutdown(socket_.get(), SHUT_RDWR);
    const int64_t left_ms = std::max<int64_t>(0, (deadline - SteadyNowNs()) / 1'000'000);
    if (process_.Wait(static_cast<uint32_t>(left_ms)) == process::kStillActive) {
      process_.Terminate();
      process_.Wait(kReapWaitMs);
    }
    process_ = process::Process();
    socket_.reset();
  }

 private:
  bool Failed(std::string* failure, const std::string& why) {
    if (failure != nullptr) *failure = why;
    return false;
  }

  // Ends the process (request_mutex_ held): the person's space is unavailable from now on.
  std::nullopt_t Fail(const std::string& why) {
    Kill(why);
    std::lock_guard state(state_mutex_);
    process_.Wait(kReapWaitMs);
    process_ = process::Process();
    socket_.reset();
    return std::nullopt;
  }

  // Any thread: the process is killed and the route unavailable; told once.
  void Kill(const std::string& why) {
    std::lock_guard state(state_mutex_);
    if (!running_.exchange(false)) return;
    process_.Terminate();
    Tell("the person's process was ended, " + why + ": the person's files are unavailable");
  }

  std::timed_mutex request_mutex_;  // one request in flight; held across it
  std::mutex state_mutex_;          // the process and socket, against a kill from another thread
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> end_deadline_{-1};
  uint32_t number_ = 0;  // under request_mutex_
  UniqueFd socket_;
  process::Process process_;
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
  std::lock_guard lock(g_test_mutex);
  g_program_for_test = std::move(program);
}

void SetRequestBoundForTest(std::chrono::milliseconds bound) { g_bound_for_test_ms = bound.count(); }

}  // namespace platform::person
