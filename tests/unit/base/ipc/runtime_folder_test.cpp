// The person's runtime folder is the person's space: a process that is the person works there
// itself; one that acts for the person (a root run for another user) only through the person's
// process. A record goes only to a listener of the interactive user's. In the sandbox the
// interactive user is the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kits/ipc/presence.h"
#include "kits/ipc/refusals.h"
#include "kits/ipc/socket_channel.h"
#include "platform/file/lock_file.h"
#include "platform/file/root_tree.h"
#include "platform/folders.h"
#include "platform/named/local_requests.h"
#include "platform/named/mutex_file.h"
#include "platform/named/namespace_folder.h"
#include "platform/person/fields.h"
#include "platform/person/person.h"
#include "tests/support/persons_process.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;

std::mutex g_told_mutex;
std::vector<std::string> g_told;

void Remember(const std::string& line) {
  std::lock_guard lock(g_told_mutex);
  g_told.push_back(line);
}

bool ToldAbout(const fs::path& file) {
  std::lock_guard lock(g_told_mutex);
  for (const std::string& line : g_told) {
    if (line.find(file.string()) != std::string::npos) return true;
  }
  return false;
}

// Every entry below `folder` as it is (links not followed): what a call made, replaced, removed
// or handed over shows as a difference.
using Entries = std::map<std::string, std::tuple<ino_t, mode_t, uid_t, off_t, long>>;
Entries Snapshot(const fs::path& folder) {
  Entries entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    entries[entry.path().string()] = {st.st_ino, st.st_mode, st.st_uid, st.st_size, st.st_mtim.tv_nsec};
  }
  return entries;
}

// A SOCK_SEQPACKET socket bound at `path`, listening when asked.
int BoundSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  if (listening && listen(fd, 8) != 0) return -1;
  return fd;
}

constexpr auto kTestService = static_cast<platform::person::Service>(200);

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    kits::ipc::SetRefusalLog(Remember);
    local_ = platform::NamespaceFolder(false);
    elsewhere_ = testing_support::SandboxRootOfTest() / "elsewhere";
    fs::create_directories(local_.parent_path());
    fs::create_directories(elsewhere_ / "ipc/RuzidEzo");
    fs::create_directories(elsewhere_ / "presence");
  }
  void TearDown() override {
    if (fs::is_symlink(fs::symlink_status(local_))) fs::remove(local_);
    kits::ipc::SetRefusalLog(nullptr);
  }

  fs::path local_;
  fs::path elsewhere_;
};

// Starts the tests' own person's process: from then on this process reaches the Local
// namespace only through it, as a root run for another user does. Its process id.
pid_t StartTestPerson() {
  std::string failure;
  EXPECT_TRUE(testing_support::StartTestPersonsProcess(&failure)) << failure;
  const auto pid = platform::person::Ask(kTestService, "pid");
  EXPECT_TRUE(pid.has_value());
  return pid ? static_cast<pid_t>(std::stol(pid->bytes)) : 0;
}

// While the person's process acts for this process, records reach the person's listeners through
// it (their sender is that process, with the person's credentials), a presence is probed through
// it, the record's bound holds; this process neither listens nor holds a presence in Local, and
// once the person's process has ended nothing there is tried.
TEST_F(RuntimeFolder, ThroughThePersonsProcessRecordsAreSentAndPresencesProbed) {
  // Made while this process is the person itself.
  auto own = kits::ipc::Receiver::Open("RuzidEzo", false);
  ASSERT_TRUE(own);
  auto presence = kits::ipc::Presence::Hold("kestrim_ipc_inited_RuzidEzo", false);
  ASSERT_TRUE(presence);
  const fs::path watched = kits::ipc::ChannelFolder("Watcher", false);
  fs::create_directories(watched);
  const int watcher = BoundSocket((watched / "1.0").string(), true);
  ASSERT_GE(watcher, 0);

  const pid_t person = StartTestPerson();
  ASSERT_GT(person, 0);
  ASSERT_TRUE(platform::named::LocalThroughThePerson());
  EXPECT_TRUE(kits::ipc::PresenceHeld("kestrim_ipc_inited_RuzidEzo", false));
  EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_AppStore", false));
  EXPECT_TRUE(kits::ipc::Send("RuzidEzo", false, "record"));
  EXPECT_EQ(own->Receive(2000).value_or(""), "record");
  const std::string largest(kits::ipc::kMaxRecordSize, 'x');
  EXPECT_TRUE(kits::ipc::Send("RuzidEzo", false, largest));
  EXPECT_TRUE(own->Receive(2000) == largest) << "the largest record did not arrive whole";
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, largest + "x"));
  EXPECT_FALSE(kits::ipc::Send("Nobody", false, "record"));

  // What a receiver sees as the sender: the person's process.
  EXPECT_TRUE(kits::ipc::Send("Watcher", false, "who"));
  pollfd ready{watcher, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  const int peer = accept4(watcher, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ucred cred{};
  socklen_t len = sizeof(cred);
  ASSERT_EQ(getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  EXPECT_EQ(cred.pid, person);
  EXPECT_EQ(cred.uid, getuid());
  close(peer);

  // Listening there is the person's own business.
  errno = 0;
  EXPECT_FALSE(kits::ipc::Receiver::Open("RuzidEzo", false));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(kits::ipc::Presence::Hold("kestrim_ipc_inited_AppStore", false));
  EXPECT_TRUE(ToldAbout(kits::ipc::ChannelFolder("RuzidEzo", false)));
  EXPECT_TRUE(kits::ipc::Receiver::Open("RuzidEzo", true)) << "Global is this process's own";

  platform::person::End(std::chrono::milliseconds(1000));
  const Entries before = Snapshot(local_);
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, "after"));
  EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_RuzidEzo", false));
  EXPECT_EQ(Snapshot(local_), before);
  EXPECT_FALSE(own->Receive(0)) << "a record went past the person's process";
  close(watcher);
}

// An answer to a send that is not what a send's answer holds is refused whole: the send failed,
// and nothing it names is told.
TEST_F(RuntimeFolder, ASendsAnswerNotMeantIsRefused) {
  ASSERT_GT(StartTestPerson(), 0);
  using Fields = platform::person::FieldWriter;
  const struct {
    const char* what;
    std::string bytes;
  } answers[] = {
      {"nothing", ""},
      {"a refusal too many",
       [] {
         Fields f;
         f.U64(1).U64(17);
         for (int i = 0; i < 17; ++i) f.U8(1).Text("1." + std::to_string(i)).U64(0);
         return f.bytes();
       }()},
      {"a name that climbs", Fields().U64(1).U64(1).U8(1).Text("../../x").U64(0).bytes()},
      {"a uid beyond any", Fields().U64(1).U64(1).U8(0).Text("1.0").U64(1ULL << 40).bytes()},
      {"a kind of its own", Fields().U64(1).U64(1).U8(7).Text("1.0").U64(0).bytes()},
      {"bytes after the end", Fields().U64(1).U64(0).bytes() + "x"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.what);
    ASSERT_TRUE(platform::person::Ask(kTestService, "named-answer:0:" + Hex(answer.bytes)));
    EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, "record"));
  }
  EXPECT_FALSE(ToldAbout(kits::ipc::ChannelFolder("RuzidEzo", false)));
  // A whole one: told as the person's process met it.
  ASSERT_TRUE(platform::person::Ask(
      kTestService, "named-answer:0:" + Hex(Fields().U64(1).U64(1).U8(1).Text("7.0").U64(0).bytes())));
  EXPECT_TRUE(kits::ipc::Send("RuzidEzo", false, "record"));
  EXPECT_TRUE(ToldAbout(kits::ipc::ChannelFolder("RuzidEzo", false) / "7.0"));
  platform::person::End(std::chrono::milliseconds(1000));
}

// A listener of another user in the channel folder gets no record, and its socket stays also
// once it is dead; the user's own listener still gets every record.
TEST_F(RuntimeFolder, APeerOfAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  auto own = kits::ipc::Receiver::Open("RuzidEzo", false);
  ASSERT_TRUE(own);
  const fs::path folder = kits::ipc::ChannelFolder("RuzidEzo", false);
  const std::string stranger = "424242.0";
  const std::string socket_path = (folder / stranger).string();  // made before the fork
  int report[2];  // the child's count
  int ready[2];   // the child listens
  int done[2];    // the parent sent all
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound by root in the user's folder, listening as uid 65534: its credentials are 65534's.
    const int fd = BoundSocket(socket_path, false);
    if (fd < 0 || chown(socket_path.c_str(), 65534, 65534) != 0) _exit(2);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    if (listen(fd, 8) != 0) _exit(4);
    if (write(ready[1], "r", 1) != 1) _exit(5);
    int records = 0;
    char byte = 0;
    // Until the parent says it is done: count what arrives.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
      if (poll(fds, 2, 5000) <= 0) break;
      if (fds[1].revents != 0 && read(done[0], &byte, 1) == 1) break;
      const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      char buffer[64];
      if (recv(peer, buffer, sizeof(buffer), 0) > 0) ++records;
      close(peer);
    }
    _exit(write(report[1], &records, sizeof(records)) == sizeof(records) ? 0 : 6);
  }
  close(report[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kits::ipc::Send("RuzidEzo", false, "record " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(own->Receive(1000).value_or(""), "record " + std::to_string(i));
  ASSERT_EQ(write(done[1], "d", 1), 1);
  int records = -1;
  EXPECT_EQ(read(report[0], &records, sizeof(records)), static_cast<ssize_t>(sizeof(records)));
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(records, 0) << "records reached another user's listener";
  EXPECT_TRUE(ToldAbout(folder / stranger));

  // Dead now, and still not the user's: refused connections remove nothing.
  EXPECT_TRUE(kits::ipc::Send("RuzidEzo", false, "again"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder / stranger)));
  for (const int fd : {report[0], ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace

// Root's runtime tree (the Global namespace and the update folder below it) is held by the rule
// of root-only trees from "/" down: with the tree's top a folder others may change, or Global a
// link, nothing is made, bound or locked there, and the refusal is told with the step. Under
// the sandbox root the tree's top is $R/run.
TEST_F(RuntimeFolder, RootsRuntimeTreeOthersCanChangeIsNeverUsed) {
  const fs::path top = local_.parent_path();
  const fs::path global = platform::NamespaceFolder(true);
  ASSERT_EQ(global.parent_path(), top);
  const struct {
    const char* what;
    unsigned mode;         // of the tree's top
    uid_t owner;           // of the tree's top
    bool global_linked;    // else a real folder
    bool top_refused;      // the whole tree is refused, the update folder too
  } states[] = {
      {"a top anyone may write, Global a link", 0777, geteuid(), true, true},
      {"a top of another user's, Global a link", 0755, 65534, true, true},
      {"a sound top, Global a link", 0755, geteuid(), true, false},
      {"a top anyone may write, Global a real folder", 0777, geteuid(), false, true},
  };
  const struct {
    const char* what;
    std::function<bool()> done;
  } actions[] = {
      {"open a receiver", [] { return kits::ipc::Receiver::Open("RuzidEzo", true) != nullptr; }},
      {"hold a presence", [] { return kits::ipc::Presence::Hold("kestrim_ipc_inited_AppStore", true) != nullptr; }},
      {"make a mutex",
       [] {
         platform::NamedMutex mutex;
         return platform::NamedMutex::TryCreate("Global\\fresh", &mutex).outcome != platform::NamedMutex::Outcome::kError;
       }},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.what);
    if (s.owner != geteuid() && geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped: " << s.what << " needs root to give the folder to another user";
      continue;
    }
    fs::remove_all(global);
    fs::remove_all(top / "quorvix");
    if (s.global_linked) {
      fs::create_directory_symlink(elsewhere_, global);
    } else {
      fs::create_directory(global);
      fs::permissions(global, fs::perms(0755));
    }
    ASSERT_EQ(chown(top.c_str(), s.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(top.c_str(), s.mode), 0);
    const Entries before = Snapshot(elsewhere_);
    const Entries before_global = Snapshot(global);
    for (const auto& action : actions) {
      SCOPED_TRACE(action.what);
      EXPECT_FALSE(action.done());
      EXPECT_EQ(Snapshot(elsewhere_), before);
      EXPECT_EQ(Snapshot(global), before_global);
    }
    EXPECT_TRUE(ToldAbout(global));
    const platform::RootFolder updates =
        platform::HoldRuntimeFolder(platform::Folder::kUpdateDownloads, {}, true, 0700);
    EXPECT_EQ(updates.valid(), !s.top_refused) << updates.why();
    if (s.top_refused) {
      EXPECT_NE(updates.why().find(top.string()), std::string::npos) << updates.why();
      EXPECT_FALSE(fs::exists(top / "quorvix"));
    }
    ASSERT_EQ(chown(top.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  }
  // A sound tree again: the namespace works.
  fs::remove_all(global);
  platform::NamedMutex mutex;
  EXPECT_EQ(platform::NamedMutex::TryCreate("Global\\fresh", &mutex).outcome, platform::NamedMutex::Outcome::kCreated);
  EXPECT_TRUE(kits::ipc::Presence::Hold("kestrim_ipc_inited_AppStore", true));
}
