// The person's process: root's requests answered with the person's rights, every misbehaviour
// of the process (or a request past its bound) ending it for good with one line, the stop ending
// one stuck in a request, and nothing of root's inherited.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/person/person.h"
#include "platform/person/records.h"
#include "platform/registry/store.h"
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
  const auto answer = person::Ask(kTestService, command);
  // "twice": the first answer is in turn; the second one is found at the next request.
  if (answer) {
    EXPECT_FALSE(person::Ask(kTestService, "pid"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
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
                                           Breach{"other-version", "malformed"},
                                           Breach{"block:", "passed its bound"}),
                         [](const auto& info) {
                           const std::string command = info.param.command;
                           return command == "too-large" ? std::string("TooLarge")
                                  : command == "twice"   ? std::string("OutOfTurn")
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
  EXPECT_EQ(errno, person::kUnavailable);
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
