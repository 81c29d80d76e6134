// The person's process: root's requests answered with the person's rights, every misbehaviour
// of the process (or a request past its bound, or past the run's budget) ending it for good with
// one line, the stop ending one stuck in a request, and nothing of root's inherited.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/clock.h"
#include "platform/person/person.h"
#include "platform/person/records.h"
#include "platform/process/launch.h"
#include "platform/registry/store.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"
#include "tests/support/time_limit.h"

namespace {

namespace fs = std::filesystem;
namespace person = platform::person;
namespace records = platform::person::records;
using namespace std::chrono_literals;

constexpr auto kTestService = static_cast<person::Service>(200);

std::mutex g_told_mutex;
std::vector<std::string> g_told;

void Note(const std::string& line) {
  std::lock_guard lock(g_told_mutex);
  g_told.push_back(line);
}

std::vector<std::string> Told() {
  std::lock_guard lock(g_told_mutex);
  return g_told;
}

// Starts the tests' own person's process; its process id.
pid_t StartTestPerson() {
  person::SetNotice(&Note);
  std::string failure;
  EXPECT_TRUE(testing_support::StartTestPersonsProcess(&failure)) << failure;
  const auto pid = person::Ask(kTestService, "pid");
  EXPECT_TRUE(pid.has_value());
  return pid ? static_cast<pid_t>(std::stol(pid->bytes)) : 0;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The process's state letter (R, S, T for stopped, Z once it ended unreaped).
char State(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return {};
}

// Our children (the person's process among them).
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) pids.push_back(pid);
  }
  return pids;
}

// Root's request, asked on a thread of its own and waited for no longer than half of what is
// left of the test's limit (the other half is the rest of the test's): one that neither ends nor
// is cut fails the test here with why, well before CTest would end it, and is then cut by the
// process's end.
std::optional<person::Answer> AskInTime(const std::string& command) {
  auto asked = std::async(std::launch::async, [command] { return person::Ask(kTestService, command); });
  const std::chrono::milliseconds limit = testing_support::TimeLeft() / 2;
  if (asked.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the request \"" << command << "\" outlived its own bound: still waiting after " << limit.count()
                  << " ms, half of what was left of the test's limit";
    person::End(0ms);
  }
  return asked.get();
}

// The installer's own way: the running executable (this test program, which serves in the
// person's role as the installer does) started from the file the kernel holds for us.
TEST(PersonsProcess, AnswersTheFilesServiceAndNothingElseOfRoots) {
  person::SetNotice(&Note);
  std::string failure;
  ASSERT_TRUE(person::Start(&failure)) << failure;
  const std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t pid = children.front();
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kPerson);

  // Root's folder in the person's space holds no descriptor: every step is the person's.
  const fs::path folder = platform::FolderPath(platform::Folder::kUserConfig) / "kestrim";
  const platform::HeldFolder held = platform::HeldFolder::Open(folder, true, 0700);
  ASSERT_TRUE(held) << errno;
  EXPECT_TRUE(held.through_person());
  EXPECT_EQ(held.fd(), -1);
  EXPECT_EQ(held.Replace("settings.ini", "a=1\n", 0644), 0);
  EXPECT_EQ(held.Append("settings.ini", "b=2\n"), 0);
  EXPECT_EQ(held.Read("settings.ini").value_or("?"), "a=1\nb=2\n");
  struct stat st {};
  ASSERT_TRUE(held.Stat("settings.ini", &st));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(held.List(10).value_or(std::vector<std::string>{}), std::vector<std::string>{"settings.ini"});
  EXPECT_FALSE(held.OpenFile("settings.ini", O_RDONLY));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(held.Remove("settings.ini"), 0);
  EXPECT_FALSE(held.Read("settings.ini"));
  EXPECT_EQ(errno, ENOENT);
  // A link is still not followed: the person's side keeps the walk's promise.
  fs::create_directory_symlink(folder, folder.parent_path() / "link");
  EXPECT_FALSE(platform::HeldFolder::Open(folder.parent_path() / "link"));
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;

  // The registry service refuses a record that is not one of its own.
  const auto registry = person::Ask(person::Service::kRegistry, "");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->status, platform::registry::kInvalidParameter);

  // Nothing of root's: descriptors 0-2 on /dev/null and 3 the socket, no new privileges.
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(entry.path().filename().string());
    const std::string target = fs::read_symlink(entry.path()).string();
    if (entry.path().filename() != "3") {
      EXPECT_EQ(target, "/dev/null");
    } else {
      EXPECT_EQ(target.rfind("socket:", 0), 0u) << target;
    }
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "\t1");
  // Root's capabilities go with root's uid (under a sandbox root the process keeps our ids).
  if (::geteuid() != 0) {
    EXPECT_EQ(StatusField(pid, "CapEff"), "\t0000000000000000");
  }
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_TRUE(Told().empty());

  person::End(1000ms);
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  EXPECT_FALSE(platform::HeldFolder::Open(folder));
  EXPECT_EQ(errno, person::kUnavailable);
}

// Each way the process breaks the records, or a request past its bound, ends it: killed and
// reaped, the person's space unavailable from then on, and one line says why.
struct Breach {
  const char* command;
  const char* why;
};

void PrintTo(const Breach& breach, std::ostream* out) { *out << breach.command; }

class PersonsProcessBreach : public ::testing::TestWithParam<Breach> {};

TEST_P(PersonsProcessBreach, EndsTheProcessForGood) {
  // A bound only where the breach is the bound's: a start or an answer slowed by a busy machine
  // is no breach.
  person::SetRequestBoundForTest(testing_support::TestLimit());
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  std::string command = GetParam().command;
  if (command == "block:") {
    person::SetRequestBoundForTest(300ms);
    const fs::path fifo = testing_support::SandboxRootOfTest() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    command += fifo.string();
  }
  if (command == "killed") {
    // Killed between requests (by the person, or the OOM killer): its end of the socket closes.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return State(pid) == 'Z'; }, testing_support::TimeLeft()));
    command = "pid";
  }
  const auto answer = AskInTime(command);
  // "twice": the first answer is in turn; the second one is found at the next request.
  if (answer) {
    EXPECT_FALSE(AskInTime("pid"));
  }
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  EXPECT_FALSE(person::Ask(kTestService, "pid"));
  EXPECT_FALSE(platform::ReadSmallFile(platform::FolderPath(platform::Folder::kUserHome) / "x"));
  EXPECT_EQ(errno, person::kUnavailable);
  const std::vector<std::string> told = Told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(GetParam().why), std::string::npos) << told[0];
}

INSTANTIATE_TEST_SUITE_P(Each, PersonsProcessBreach,
                         ::testing::Values(Breach{"too-large", "too large"}, Breach{"twice", "out of turn"},
                                           Breach{"other-version", "malformed"}, Breach{"block:", "passed its bound"},
                                           Breach{"killed", "its socket closed"}),
                         [](const auto& info) {
                           const std::string command = info.param.command;
                           return command == "too-large" ? std::string("TooLarge")
                                  : command == "twice"   ? std::string("OutOfTurn")
                                  : command == "killed"  ? std::string("Killed")
                                  : command == "other-version" ? std::string("OtherVersion")
                                                         : std::string("PastItsBound");
                         });

// The person's side serves records of its own version only: one of another version ends it
// unanswered.
TEST(PersonsProcess, ARequestOfAnotherVersionEndsItsServingUnanswered) {
  namespace records = person::records;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::UniqueFd ours(fds[0]);
  platform::UniqueFd theirs(fds[1]);
  auto served = std::async(std::launch::async, [&] { return person::RunPersonsProcess(theirs.get()); });
  const auto ask = [&](std::string record) {
    std::string answer;
    EXPECT_EQ(records::Send(ours.get(), record, -1), records::Io::kDone);
    return records::Receive(ours.get(), &answer, -1) == records::Io::kDone ? records::DecodeAnswer(answer)
                                                                             : std::nullopt;
  };
  const auto answered = ask(records::EncodeRequest(1, kTestService, ""));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->answer.status, person::kNotServed);
  std::string other = records::EncodeRequest(2, kTestService, "");
  other[0] = static_cast<char>(records::kVersion + 1);
  EXPECT_EQ(records::Send(ours.get(), other, -1), records::Io::kDone);
  const bool ended = served.wait_for(testing_support::TimeLeft()) == std::future_status::ready;
  // One that served it would serve on: our end closed ends it, and the test with it.
  if (!ended) ::shutdown(ours.get(), SHUT_RDWR);
  EXPECT_TRUE(ended) << "a request of another version was served";
  EXPECT_EQ(served.get(), 1);
  theirs.reset();
  std::string nothing;
  EXPECT_EQ(records::Receive(ours.get(), &nothing, -1), records::Io::kClosed);
}

// The stop ends a process stuck in a request (a FUSE wait ends on SIGKILL as this one does)
// within the stop's bound, whatever the request's own bound.
TEST(PersonsProcess, TheStopEndsOneStuckInARequestWithinItsBound) {
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  const fs::path fifo = testing_support::SandboxRootOfTest() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto asked = std::async(std::launch::async, [&] { return person::Ask(kTestService, "block:" + fifo.string()); });
  // The handler is in its wait once it marked it.
  const fs::path reached = fifo.string() + ".reached";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(reached); }, testing_support::TimeLeft()));
  // The end returns once it cut the request: the asker then ends too.
  person::End(300ms);
  ASSERT_EQ(asked.wait_for(testing_support::TimeLeft()), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  ASSERT_EQ(Told().size(), 1u);
  EXPECT_NE(Told()[0].find("at the stop"), std::string::npos) << Told()[0];
}

// The person may stop their own process (SIGSTOP) at a request. With the request's own bound as
// long as the test, what ends the request is what is left of the run's budget: the person's space
// is unavailable from then on, told once, and the run goes on without asking again.
TEST(PersonsProcess, OneThatStopsItselfHoldsRootNoLongerThanTheBudget) {
  person::SetRequestBoundForTest(testing_support::TestLimit());
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  person::SetRunBudgetForTest(500ms);
  EXPECT_FALSE(AskInTime("stop-self"));
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  EXPECT_FALSE(person::Ask(kTestService, "pid"));
  const std::vector<std::string> told = Told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("passed their budget"), std::string::npos) << told[0];
}

// A stop while the process is stopped in a request cuts that request at the stop's bound, however
// long its own bound and the budget: the process is gone, and nothing is asked after it.
TEST(PersonsProcess, TheStopCutsARequestInFlightAtItsBound) {
  person::SetRequestBoundForTest(testing_support::TestLimit());
  person::SetRunBudgetForTest(testing_support::TestLimit());
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  auto asked = std::async(std::launch::async, [] { return person::Ask(kTestService, "stop-self"); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return State(pid) == 'T'; }, testing_support::TimeLeft()));
  person::Stop(200ms);
  if (asked.wait_for(testing_support::TimeLeft()) != std::future_status::ready) {
    ADD_FAILURE() << "the request in flight was not cut at the stop's bound";
    person::End(0ms);
  }
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(person::Ask(kTestService, "pid"));
  const std::vector<std::string> told = Told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("at the stop"), std::string::npos) << told[0];
}

// Each answer counts against the run's budget by the time root waited for it: answers that each
// come just inside their bound (on the test's clock) use it up after budget / bound requests;
// the next one is not sent, and the person's space is unavailable, told once.
std::atomic<int64_t> g_test_clock_ns{0};
std::atomic<int64_t> g_test_step_ns{0};
int64_t SteppingClock() { return g_test_clock_ns += g_test_step_ns.load(); }

TEST(PersonsProcess, AnswersJustInsideTheirBoundShareOneBudget) {
  const std::chrono::milliseconds bound = testing_support::TestLimit();
  constexpr int kRequestsInTheBudget = 10;
  person::SetRequestBoundForTest(bound);
  person::SetRunBudgetForTest(bound * kRequestsInTheBudget);
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  // From here each request reads the clock as it begins and as it ends: one step apart.
  g_test_step_ns = std::chrono::nanoseconds(bound - 1ms).count();
  person::SetClockForTest(&SteppingClock);
  int answered = 0;
  while (answered < 10 * kRequestsInTheBudget && person::Ask(kTestService, "pid")) ++answered;
  person::SetClockForTest(nullptr);
  // The start's own request was almost free; the last one may get the little left.
  EXPECT_GE(answered, kRequestsInTheBudget - 1);
  EXPECT_LE(answered, kRequestsInTheBudget + 1);
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  const std::vector<std::string> told = Told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("passed their budget"), std::string::npos) << told[0];
}

TEST(PersonsProcess, WithoutOneThePersonIsThisProcessOrUnavailable) {
  // Nobody started one, and this process is the interactive user: it is the person.
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kDirect);
  EXPECT_FALSE(person::Ask(person::Service::kFiles, ""));
  // One that cannot start leaves the person's space unavailable, not to root.
  person::SetProgramForTest(testing_support::SandboxRootOfTest() / "missing");
  std::string failure;
  EXPECT_FALSE(person::Start(&failure));
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  EXPECT_FALSE(platform::EnsureUserFolder(platform::FolderPath(platform::Folder::kUserConfig)));
  EXPECT_EQ(errno, person::kUnavailable);
}

// What the launch gives the process, as the process itself reports it: the person's places and
// nothing of root's, neither root's variables, descriptors, umask and terminal's session, nor
// its folder; under a sandbox root the sandbox's variables in place of the person's places. The
// ids stay ours here (no switch without root's rights to give up); the root-run judge sees the
// switch.
TEST(PersonsProcess, IsLaunchedWithThePersonsPlacesAndNothingOfRoots) {
  const fs::path sandbox = testing_support::SandboxRootOfTest();
  platform::InteractiveUser user;
  user.uid = ::getuid();
  user.gid = ::getgid();
  user.name = "someone";
  user.home = "/home/someone";
  // Root's own: a descriptor left open on exec, a umask that opens everything, a variable, a folder.
  const int roots = ::open(sandbox.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(roots, 0);
  const testing_support::ScopedEnv roots_variable("KESTRIM_ROOTS_OWN", "1");
  const mode_t roots_umask = ::umask(0);
  const fs::path roots_folder = fs::current_path();
  fs::current_path(sandbox);
  const std::string ids = std::to_string(::getuid()) + "/" + std::to_string(::getuid()) + "/" + std::to_string(::getuid());
  const std::string gids = std::to_string(::getgid()) + "/" + std::to_string(::getgid()) + "/" + std::to_string(::getgid());
  struct Case {
    const char* name;
    bool sandboxed;
    std::vector<std::string> variables;  // those it must have
  };
  const Case cases[] = {
      {"for a person of the machine", false, {"HOME=/home/someone", "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid)}},
      {"under a sandbox root", true, {"KESTRIM_SYSROOT=" + sandbox.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::optional<testing_support::ScopedEnv> machine;
      if (!c.sandboxed) machine.emplace("KESTRIM_SYSROOT", nullptr);
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      const auto options = person::LaunchOptionsFor(user, testing_support::BinPath("kestrim-test-person"), pair[1]);
      platform::process::LaunchResult started = platform::process::Launch(options);
      ::close(pair[1]);
      const platform::UniqueFd link(pair[0]);
      ASSERT_EQ(started.error, 0u);
      const int64_t deadline =
          platform::SteadyNowNs() + std::chrono::nanoseconds(testing_support::TimeLeft()).count();
      std::string received;
      ASSERT_EQ(records::Send(link.get(), records::EncodeRequest(1, kTestService, "launch"), deadline), records::Io::kDone);
      ASSERT_EQ(records::Receive(link.get(), &received, deadline), records::Io::kDone);
      ::shutdown(link.get(), SHUT_RDWR);
      EXPECT_EQ(started.process.Wait(static_cast<uint32_t>(testing_support::TimeLeft().count())), 0u);
      const std::optional<records::Reply> reply = records::DecodeAnswer(received);
      ASSERT_TRUE(reply);
      std::vector<std::string> got;
      std::vector<std::string> variables;
      std::istringstream lines(reply->answer.bytes);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("env ")) {
          variables.push_back(line.substr(4));
        } else {
          got.push_back(line.starts_with("fd 3 socket:") ? "fd 3 socket" : line);
        }
      }
      EXPECT_EQ(got, (std::vector<std::string>{"uids " + ids, "gids " + gids, "session own", "umask 0022", "folder /",
                                               "no-new-privileges 1", "fd 0 /dev/null", "fd 1 /dev/null",
                                               "fd 2 /dev/null", "fd 3 socket"}));
      for (const std::string& wanted : c.variables) {
        EXPECT_TRUE(std::find(variables.begin(), variables.end(), wanted) != variables.end())
            << "no " << wanted << " among " << ::testing::PrintToString(variables);
      }
      // Nothing else but what the served code needs: the sandbox's settings and a sanitizer's.
      for (const std::string& variable : variables) {
        const std::string name = variable.substr(0, variable.find('='));
        const bool sandboxes = name == "KESTRIM_SYSROOT" || name == "LD_LIBRARY_PATH" || name.starts_with("KESTRIM_DEMO_");
        EXPECT_TRUE(name.ends_with("SAN_OPTIONS") || (c.sandboxed ? sandboxes : name == "HOME" || name == "XDG_RUNTIME_DIR"))
            << variable;
      }
    }
  }
  fs::current_path(roots_folder);
  ::umask(roots_umask);
  ::close(roots);
}

}  // namespace
