// The person's process: root's requests answered with the person's rights, every misbehaviour
// of the process (or a request past its bound, or past the run's budget) ending it for good with
// one line, the stop ending one stuck in a request, and nothing of root's inherited.
#include <gtest/gtest.h>
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "platform/registry/store.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/time_limit.h"

namespace {

namespace fs = std::filesystem;
namespace person = platform::person;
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

// Asks on a thread of its own and waits what is left of the test's limit: a request that neither
// ends nor is cut fails here, by the test's own message, and is then cut by the process's end.
std::optional<person::Answer> AskInTime(const std::string& command) {
  auto asked = std::async(std::launch::async, [command] { return person::Ask(kTestService, command); });
  if (asked.wait_for(testing_support::TimeLeft()) != std::future_status::ready) {
    ADD_FAILURE() << "\"" << command << "\" was neither answered nor ended within the test's limit";
    person::End(0ms);
  }
  return asked.get();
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
  EXPECT_EQ(errno, EACCES);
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
  person::SetRequestBoundForTest(300ms);
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  std::string command = GetParam().command;
  if (command == "block:") {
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
  EXPECT_EQ(errno, EACCES);
  const std::vector<std::string> told = Told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(GetParam().why), std::string::npos) << told[0];
}

INSTANTIATE_TEST_SUITE_P(Each, PersonsProcessBreach,
                         ::testing::Values(Breach{"too-large", "too large"}, Breach{"twice", "out of turn"},
                                           Breach{"block:", "passed its bound"}, Breach{"killed", "its socket closed"}),
                         [](const auto& info) {
                           const std::string command = info.param.command;
                           return command == "too-large" ? std::string("TooLarge")
                                  : command == "twice"   ? std::string("OutOfTurn")
                                  : command == "killed"  ? std::string("Killed")
                                                         : std::string("PastItsBound");
                         });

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
  EXPECT_EQ(errno, EACCES);
}

// The process runs as the person with nothing of root's: the launch names the person's ids,
// drops for good with no new privileges, and gives /dev/null, "/" and the socket alone.
TEST(PersonsProcess, IsLaunchedAsThePersonWithNothingOfRoots) {
  platform::InteractiveUser user;
  user.uid = 4242;
  user.gid = 4343;
  user.name = "someone";
  user.home = "/home/someone";
  const auto options = person::LaunchOptionsFor(user, "/usr/bin/KestrimInstaller.exe", 7);
  EXPECT_TRUE(options.as_interactive_user);
  ASSERT_TRUE(options.user);
  EXPECT_EQ(options.user->uid, 4242u);
  EXPECT_EQ(options.user->gid, 4343u);
  EXPECT_TRUE(options.no_new_privileges);
  ASSERT_TRUE(options.standard_streams);
  EXPECT_EQ(options.standard_streams->output_fd, -1);
  EXPECT_EQ(options.inherit_fd, 7);
  EXPECT_EQ(options.directory, "/");
  EXPECT_EQ(options.args, std::vector<std::string>{person::kPersonRoleArgument});
  ASSERT_TRUE(options.environment);
  for (const std::string& entry : *options.environment) {
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(name == "KESTRIM_SYSROOT" || name.ends_with("SAN_OPTIONS") || name == "LD_LIBRARY_PATH" ||
                name.starts_with("KESTRIM_DEMO_") || entry == "HOME=/home/someone" ||
                entry == "XDG_RUNTIME_DIR=/run/user/4242")
        << entry;
  }
}

}  // namespace
