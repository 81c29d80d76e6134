// The Local namespace while a person's process acts for this process (a root run for another
// user; under the sandbox root the tests' person's process runs with our own ids): a mutex is
// taken, held, shared, probed and released by the person's process, which holds it until it is
// released or the process ends; this process never opens the Local folder itself, and every
// answer it does not expect is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file/lock_file.h"
#include "platform/named/local_requests.h"
#include "platform/named/mutex_file.h"
#include "platform/named/namespace_folder.h"
#include "platform/person/fields.h"
#include "platform/person/person.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
namespace person = platform::person;
using platform::NamedMutex;
using Outcome = platform::NamedMutex::Outcome;

constexpr auto kTestService = static_cast<person::Service>(200);

// Starts the tests' own person's process; its process id.
pid_t StartTestPerson() {
  std::string failure;
  EXPECT_TRUE(testing_support::StartTestPersonsProcess(&failure)) << failure;
  const auto pid = person::Ask(kTestService, "pid");
  EXPECT_TRUE(pid.has_value());
  return pid ? static_cast<pid_t>(std::stol(pid->bytes)) : 0;
}

// The person's process answers the next Local-namespace request with this, whatever it asks.
void NextNamedAnswer(long status, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  ASSERT_TRUE(person::Ask(kTestService, "named-answer:" + std::to_string(status) + ":" + hex));
}

// Whether another open file holds the lock file, seen from here (no lock of ours on it).
platform::LockProbe SeenFromHere(const std::string& name) {
  const platform::UniqueFd fd(::open(platform::NamedMutexPath(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::LockProbe::kError;
  return platform::ProbeLockFile(fd.get());
}

// Whether this process holds a descriptor of anything in the Local folder.
bool HoldsALocalDescriptor() {
  const std::string local = platform::NamespaceFolder(false).string();
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(local, 0) == 0) return true;
  }
  return false;
}

TEST(LocalThroughThePerson, AMutexIsHeldByThePersonsProcessUntilReleased) {
  const pid_t pid = StartTestPerson();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(platform::named::LocalThroughThePerson());
  const std::string name = "Local\\kestrim-held";

  NamedMutex mutex;
  ASSERT_EQ(NamedMutex::TryCreate(name, &mutex).outcome, Outcome::kCreated);
  EXPECT_TRUE(mutex.held());
  EXPECT_FALSE(HoldsALocalDescriptor()) << "the lock file is open here";
  EXPECT_EQ(SeenFromHere(name), platform::LockProbe::kHeld);
  EXPECT_EQ(platform::ProbeNamedMutex(name), platform::MutexProbe::kHeld);
  EXPECT_EQ(NamedMutex::TryCreate(name, nullptr).outcome, Outcome::kAlreadyExists);
  EXPECT_EQ(NamedMutex::TryShare(name, nullptr).outcome, Outcome::kAlreadyExists);

  // Shared: another shared holder gets it, an exclusive one does not.
  ASSERT_TRUE(mutex.Share());
  NamedMutex second;
  EXPECT_EQ(NamedMutex::TryShare(name, &second).outcome, Outcome::kCreated);
  EXPECT_EQ(NamedMutex::TryCreate(name, nullptr).outcome, Outcome::kAlreadyExists);
  second.Release();

  mutex.Release();
  EXPECT_FALSE(mutex.held());
  EXPECT_EQ(SeenFromHere(name), platform::LockProbe::kFree);
  EXPECT_EQ(platform::ProbeNamedMutex(name), platform::MutexProbe::kFree);

  // The holder's end frees it.
  ASSERT_EQ(NamedMutex::TryCreate(name, &mutex).outcome, Outcome::kCreated);
  ASSERT_EQ(SeenFromHere(name), platform::LockProbe::kHeld);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return SeenFromHere(name) == platform::LockProbe::kFree; }));
  // From then on the Local namespace is unavailable, and nothing is tried here.
  const NamedMutex::Result after = NamedMutex::TryCreate("Local\\kestrim-after", nullptr);
  EXPECT_EQ(after.outcome, Outcome::kError);
  EXPECT_EQ(after.error, platform::named::kUnavailableError);
  EXPECT_FALSE(fs::exists(platform::NamedMutexPath("Local\\kestrim-after")));
  person::End(std::chrono::milliseconds(1000));
}

// The one way into the Local folder: this process, not being the person here, is refused it.
TEST(LocalThroughThePerson, ThisProcessNeverOpensTheLocalFolderItself) {
  ASSERT_GT(StartTestPerson(), 0);
  errno = 0;
  EXPECT_FALSE(platform::HoldNamespaceFolder(false, {}, true));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(platform::OpenMutexFile("Local\\kestrim-direct", O_RDWR, true));
  EXPECT_FALSE(fs::exists(platform::NamedMutexPath("Local\\kestrim-direct")));
  // Global is root's own, reached here as before.
  NamedMutex global;
  EXPECT_EQ(NamedMutex::TryCreate("Global\\kestrim-own", &global).outcome, Outcome::kCreated);
  EXPECT_EQ(SeenFromHere("Global\\kestrim-own"), platform::LockProbe::kHeld);
  person::End(std::chrono::milliseconds(1000));
}

// Every answer is the person's data: one that is not what the request's answer holds is refused
// (EPROTO), and nothing of it is taken as held.
TEST(LocalThroughThePerson, AnswersNotMeantAreRefused) {
  ASSERT_GT(StartTestPerson(), 0);
  const std::string handle_one("\x01\0\0\0\0\0\0\0", 8);
  struct Case {
    const char* what;
    long status;
    std::string bytes;
    Outcome outcome;
    int error;
  };
  const Case takes[] = {
      {"a handle too long", 0, handle_one + "x", Outcome::kError, EPROTO},
      {"no handle", 0, "", Outcome::kError, EPROTO},
      {"handle 0", 0, std::string(8, '\0'), Outcome::kError, EPROTO},
      {"a status below 0", -1, "", Outcome::kError, EPROTO},
      {"a status beyond any errno", 70000, "", Outcome::kError, EPROTO},
      {"an oversized answer", 0, std::string(64 * 1024, 'x'), Outcome::kError, EPROTO},
      {"held elsewhere", EAGAIN, "", Outcome::kAlreadyExists, 0},
      {"an errno of its own", EROFS, "", Outcome::kError, EROFS},
  };
  for (const Case& c : takes) {
    SCOPED_TRACE(c.what);
    NextNamedAnswer(c.status, c.bytes);
    NamedMutex mutex;
    const NamedMutex::Result result = NamedMutex::TryCreate("Local\\kestrim-refused", &mutex);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(mutex.held());
  }
  const struct {
    const char* what;
    std::string bytes;
  } probes[] = {{"no byte", ""}, {"not 0 or 1", "\x02"}, {"two bytes", std::string("\x01\x00", 2)}};
  for (const auto& c : probes) {
    SCOPED_TRACE(c.what);
    NextNamedAnswer(0, c.bytes);
    int error = 0;
    EXPECT_EQ(platform::ProbeNamedMutex("Local\\kestrim-refused", &error), platform::MutexProbe::kError);
    EXPECT_EQ(error, EPROTO);
  }
  // The process still serves.
  NamedMutex mutex;
  EXPECT_EQ(NamedMutex::TryCreate("Local\\kestrim-refused", &mutex).outcome, Outcome::kCreated);
  person::End(std::chrono::milliseconds(1000));
}

// The person's side takes only Local names, and bodies whole.
TEST(LocalThroughThePerson, ThePersonsSideServesOnlyWholeLocalRequests) {
  using Fields = platform::person::FieldWriter;
  const auto serve = [](const std::string& body) { return platform::named::ServeMutexes(body).status; };
  EXPECT_EQ(serve(Fields().U8(1).U8(0).Text("Global\\kestrim-global").bytes()), EINVAL);
  EXPECT_EQ(serve(Fields().U8(1).U8(2).Text("kestrim-x").bytes()), EINVAL);
  EXPECT_EQ(serve(Fields().U8(1).U8(0).Text("kestrim-x").bytes() + "tail"), EINVAL);
  EXPECT_EQ(serve(Fields().U8(1).U8(0).bytes()), EINVAL);
  EXPECT_EQ(serve(Fields().U8(3).U64(42).bytes()), EBADF);
  EXPECT_EQ(serve(Fields().U8(9).bytes()), EINVAL);
  EXPECT_FALSE(fs::exists(platform::NamedMutexPath("Global\\kestrim-global")));
  const person::Answer taken = platform::named::ServeMutexes(Fields().U8(1).U8(0).Text("kestrim-x").bytes());
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.bytes.size(), 8u);
  EXPECT_EQ(SeenFromHere("kestrim-x"), platform::LockProbe::kHeld);
}

}  // namespace
