// The user's runtime folder is the user's space: the Local namespace is never reached through a
// link, a record goes only to a listener of the interactive user's, and nothing there that is
// not the user's is made, taken or removed. In the sandbox the interactive user is the caller.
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
#include "platform/named/mutex_file.h"
#include "platform/named/namespace_folder.h"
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

bool Locked(const fs::path& file) {
  const platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && platform::ProbeLockFile(fd.get()) == platform::LockProbe::kHeld;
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

// The Local namespace folder ("quorvix") made a link to a folder of someone else's: nothing is
// made, taken or removed there, and a listener there hears nothing.
TEST_F(RuntimeFolder, ALinkedNamespaceFolderIsNeverUsed) {
  const int listener = BoundSocket((elsewhere_ / "ipc/RuzidEzo/1.0").string(), true);
  ASSERT_GE(listener, 0);
  const int dead = BoundSocket((elsewhere_ / "ipc/RuzidEzo/2.0").string(), false);
  ASSERT_GE(dead, 0);
  for (const char* file : {"presence/ipc-receiver.2.0", "planted"}) {
    const platform::UniqueFd made(open((elsewhere_ / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(made);
  }
  ASSERT_FALSE(fs::exists(fs::symlink_status(local_)));
  fs::create_directory_symlink(elsewhere_, local_);
  const Entries before = Snapshot(elsewhere_);

  const struct {
    const char* what;
    std::function<bool()> done;
  } actions[] = {
      {"send", [] { return kits::ipc::Send("RuzidEzo", false, "record"); }},
      {"open a receiver", [] { return kits::ipc::Receiver::Open("RuzidEzo", false) != nullptr; }},
      {"hold a presence", [] { return kits::ipc::Presence::Hold("kestrim_ipc_inited_AppStore", false) != nullptr; }},
      {"probe a presence", [] { return kits::ipc::PresenceHeld("ipc-receiver.2.0", false); }},
      {"remove a presence",
       [this] {
         kits::ipc::RemovePresence("ipc-receiver.2.0", false);
         return !fs::exists(elsewhere_ / "presence/ipc-receiver.2.0");
       }},
      {"make a mutex",
       [] {
         platform::NamedMutex mutex;
         return platform::NamedMutex::TryCreate("Local\\fresh", &mutex).outcome != platform::NamedMutex::Outcome::kError;
       }},
      {"take a planted mutex",
       [this] {
         platform::NamedMutex mutex;
         const auto result = platform::NamedMutex::TryCreate("planted", &mutex);
         return result.outcome != platform::NamedMutex::Outcome::kError || Locked(elsewhere_ / "planted");
       }},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.what);
    EXPECT_FALSE(action.done());
    EXPECT_EQ(Snapshot(elsewhere_), before);
  }
  EXPECT_LT(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a record was sent through the link";
  EXPECT_TRUE(ToldAbout(kits::ipc::ChannelFolder("RuzidEzo", false)));
  close(listener);
  close(dead);
}

// The runtime folder itself must be the interactive user's own folder, never a link.
TEST_F(RuntimeFolder, TheRuntimeFolderItselfMustBeTheUsers) {
  const fs::path runtime = local_.parent_path();
  const fs::path moved = runtime.string() + ".real";
  const struct {
    const char* what;
    int error;
    std::function<bool()> make;
    std::function<void()> undo;
  } cases[] = {
      {"a link", ENOTDIR,  // O_DIRECTORY | O_NOFOLLOW meets a link
       [&] {
         fs::rename(runtime, moved);
         fs::create_directory_symlink(elsewhere_, runtime);
         return true;
       },
       [&] {
         fs::remove(runtime);
         fs::rename(moved, runtime);
       }},
      {"another user's", EPERM, [&] { return geteuid() == 0 && chown(runtime.c_str(), 65534, 65534) == 0; },
       [&] { ASSERT_EQ(chown(runtime.c_str(), getuid(), getgid()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.make()) {
      GTEST_LOG_(INFO) << "skipped: " << c.what << " needs root to give the folder to another user";
      continue;
    }
    const Entries before = Snapshot(elsewhere_);
    platform::NamedMutex mutex;
    const auto result = platform::NamedMutex::TryCreate("Local\\fresh", &mutex);
    EXPECT_EQ(result.outcome, platform::NamedMutex::Outcome::kError);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(kits::ipc::Presence::Hold("kestrim_ipc_inited_AppStore", false));
    EXPECT_EQ(Snapshot(elsewhere_), before);
    c.undo();
  }
  // Its own folder again: the namespace works.
  platform::NamedMutex mutex;
  EXPECT_EQ(platform::NamedMutex::TryCreate("Local\\fresh", &mutex).outcome, platform::NamedMutex::Outcome::kCreated);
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
