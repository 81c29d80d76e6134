// The person's process: root's requests answered with the person's rights, every misbehaviour
// of the process (or a request past its bound) ending it for good with one line, the stop ending
// one stuck in a request, and nothing of root's inherited.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/clock.h"
#include "platform/file/unique_fd.h"
#include "platform/person/person.h"
#include "platform/person/records.h"
#include "platform/process/launch.h"
#include "platform/registry/store.h"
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

// Root's request to the test's person's process `pid`, waited for no longer than half of what is
// left of the test's limit (the other half is the rest of the test's): one its own bound did not
// end fails the test here with why, well before CTest would end it, and the process is killed so
// that the request ends too.
std::optional<person::Answer> AskWithinTheTestsLimit(pid_t pid, const std::string& command) {
  auto asked = std::async(std::launch::async, [command] { return person::Ask(kTestService, command); });
  const std::chrono::milliseconds limit = testing_support::TimeLeft() / 2;
  if (asked.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the request \"" << command << "\" outlived its own bound: still waiting after " << limit.count()
                  << " ms, half of what was left of the test's limit";
    ::kill(pid, SIGKILL);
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
  const auto started = std::chrono::steady_clock::now();
  const auto answer = AskWithinTheTestsLimit(pid, command);
  // "twice": the first answer is in turn; the second one is found at the next request.
  if (answer) {
    EXPECT_FALSE(person::Ask(kTestService, "pid"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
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
                                           Breach{"block:", "passed its bound"}),
                         [](const auto& info) {
                           const std::string command = info.param.command;
                           return command == "too-large" ? std::string("TooLarge")
                                  : command == "twice"   ? std::string("OutOfTurn")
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
  while (!fs::exists(reached)) std::this_thread::sleep_for(5ms);
  const auto started = std::chrono::steady_clock::now();
  person::End(300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2s);
  ASSERT_EQ(asked.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(person::RouteToPersonsSpace(), person::Route::kUnavailable);
  ASSERT_EQ(Told().size(), 1u);
  EXPECT_NE(Told()[0].find("at the stop"), std::string::npos) << Told()[0];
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
