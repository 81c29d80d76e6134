// The IPC layer inside one process: filters, handler table, queries and the stop.
#include "base/ipc/ipc_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/ipc/query.h"
#include "base/system/module.h"
#include "kits/ipc/socket_channel.h"
#include "kits/ipc/presence.h"
#include "platform/identity.h"
#include "tests/support/ipc/child_process.h"

namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::WaitUntil;

// The namespace flag is true for Global, as InitedMutexName below shows. An elevated run takes
// Global as its own namespace, others take Local, so the tests below send where their own receiver
// listens.
const bool kOwnNamespace = platform::IsElevated();

// Filtered returns a reason when a packet is dropped for own type 10008 and pid 4242, and nothing
// when it is kept. A to_pid of 0 or absent means any process. A packet from the own pid is dropped
// unless handle_self_ipc is true, and an absent flag counts as false. An absent from_pid is never
// taken for self.
TEST(IpcFilter, TargetPidAndSelf) {
  const uint64_t me = 4242;
  struct Case {
    ipc::ClientType to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> handle_self;
    const char* reason;
  } cases[] = {
      {20001, 0, 1, false, "Target client not matched."},
      {10008, 0, 1, false, nullptr},
      {10008, std::nullopt, std::nullopt, std::nullopt, nullptr},
      {10008, me, 1, false, nullptr},
      {10008, 77, 1, false, "Target pid not matched."},
      {10008, 0, me, false, "Skip self ipc message."},
      {10008, 0, me, std::nullopt, "Skip self ipc message."},
      {10008, 0, me, true, nullptr},
  };
  for (const Case& c : cases) {
    ipc::IpcPacket p;
    p.to = c.to;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.handle_self;
    const auto reason = ipc::Filtered(p, 10008, me);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason) << *reason;
    } else {
      EXPECT_EQ(reason.value_or(""), c.reason);
    }
  }
}

// Accepted names are one path element of letters, digits, '.', '_' and '-'. "." and ".." are
// refused, and 100 characters pass while 101 do not.
TEST(IpcChannelName, OnlyPlainFolderNames) {
  for (const char* good : {"AppStore", "KestrimInstaller.exe-0A1B", "a", "a_b-c.d"}) {
    EXPECT_TRUE(kits::ipc::ValidChannelName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../AppStore", "a/b", "a b", "x\n"}) {
    EXPECT_FALSE(kits::ipc::ValidChannelName(bad)) << bad;
  }
  EXPECT_TRUE(kits::ipc::ValidChannelName(std::string(100, 'x')));
  EXPECT_FALSE(kits::ipc::ValidChannelName(std::string(101, 'x')));
  // A reply channel is the module's file name, a hyphen and a suffix, and it must pass the same
  // check.
  const std::string reply = MakeResponseChannelName();
  EXPECT_TRUE(kits::ipc::ValidChannelName(reply)) << reply;
  // rfind(prefix, 0) returning 0 is the starts-with test.
  EXPECT_EQ(reply.rfind(base::GetModuleFileNameOnly() + "-", 0), 0u);
}

TEST(IpcTransport, RecordLimitsAndOrder) {
  auto receiver = kits::ipc::Receiver::Open("RuzidEzo", false);
  ASSERT_TRUE(receiver);
  // A record must be 1 to kMaxRecordSize bytes. Global holds no receiver for this channel. A name
  // that climbs out of the folder is refused before anything is sent.
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, ""));
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, std::string(kits::ipc::kMaxRecordSize + 1, 'x')));
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", true, "x"));  // nobody in the other namespace
  EXPECT_FALSE(kits::ipc::Send("../RuzidEzo", false, "x"));
  // A record of exactly kMaxRecordSize passes, and all 21 queued records come back whole and in
  // send order.
  const std::string big(kits::ipc::kMaxRecordSize, 'b');
  ASSERT_TRUE(kits::ipc::Send("RuzidEzo", false, big));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(kits::ipc::Send("RuzidEzo", false, std::to_string(i)));
  EXPECT_EQ(receiver->Receive(1000).value_or(""), big);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(receiver->Receive(1000).value_or(""), std::to_string(i));
  // With the queue empty, Receive(0) returns nothing at once.
  EXPECT_FALSE(receiver->Receive(0));
}

// A socket that refuses a sender is removed only once its owner's own presence is free: while
// held, the owner lives (it may be between binding and listening) and its socket stays.
TEST(IpcTransport, ARefusingSocketIsRemovedOnlyOnceItsOwnerIsGone) {
  // Binding through /proc/self/fd/<dir>/<name> keeps the socket address short, whatever the length
  // of the folder's own path.
  const std::filesystem::path folder = kits::ipc::ChannelFolder("RuzidEzo", false);
  std::filesystem::create_directories(folder);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string name = "999999.0";
  const int bound = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);  // bound, never listening
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::filesystem::path socket_file = folder / name;

  // The presence "ipc-receiver." plus the socket name stands for the socket's owner. The send
  // fails because the only socket there is bound but never listening.
  auto owner = kits::ipc::Presence::Hold("ipc-receiver." + name, false);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, "x"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket_file))) << "removed while its owner lives";

  // Once the presence is released, the next refused send removes the socket file.
  owner.reset();
  EXPECT_FALSE(kits::ipc::Send("RuzidEzo", false, "x"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_file)));
  close(bound);
  close(dir);
}

// Root, the own user and the interactive user may send; anyone else is dropped.
TEST(IpcTransport, SendersOfOtherUsersAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto receiver = kits::ipc::Receiver::Open("RuzidEzo", false);
  ASSERT_TRUE(receiver);
  const int dir = open(kits::ipc::ChannelFolder("RuzidEzo", false).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string socket_name;
  // The loop keeps the last entry; the folder holds just the receiver's socket.
  for (const auto& entry : std::filesystem::directory_iterator(kits::ipc::ChannelFolder("RuzidEzo", false))) {
    socket_name = entry.path().filename();
  }
  // Connects through the open folder: the sandbox's own folders are closed to other users.
  auto send_as = [&](uid_t uid, const std::string& text) {
    const pid_t child = fork();
    if (child == 0) {
      // After the uid change the process is no longer dumpable, and its /proc/self entries become
      // root's. Setting it dumpable again lets the path through /proc/self/fd/<dir> resolve.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      prctl(PR_SET_DUMPABLE, 1);
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + socket_name;
      std::memcpy(addr.sun_path, path.c_str(), path.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
      // The exit codes are 0 for a full send, 2 when the ids could not change, 3 when connect
      // failed and 4 for a short send.
      _exit(send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Both connects and sends succeed at the socket level. Only root's record is delivered, so the
  // stranger's is dropped by the receiver, not refused at connect.
  ASSERT_EQ(send_as(65534, "stranger"), 0);
  ASSERT_EQ(send_as(0, "root"), 0);
  EXPECT_EQ(receiver->Receive(1000).value_or(""), "root");
  EXPECT_FALSE(receiver->Receive(100));
  close(dir);
}

TEST(IpcPresence, HeldWhileTheHolderLives) {
  EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_AppStore", false));
  {
    auto presence = kits::ipc::Presence::Hold("kestrim_ipc_inited_AppStore", false);
    ASSERT_TRUE(presence);
    EXPECT_TRUE(kits::ipc::PresenceHeld("kestrim_ipc_inited_AppStore", false));
    EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_AppStore", true));
    // PeerListening for 10001 follows the presence held above, so it is true only in Local. For
    // 20001 it is true even in Global, where nothing is held, because that type is not probed.
    EXPECT_TRUE(ipc::PeerListening(10001, false));
    EXPECT_FALSE(ipc::PeerListening(10001, true));
    EXPECT_TRUE(ipc::PeerListening(20001, true));  // not probed
  }
  EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_AppStore", false));
  EXPECT_EQ(ipc::InitedMutexName(10008, true), "Global\\kestrim_ipc_inited_Installer");
  EXPECT_EQ(ipc::InitedMutexName(10008, false), "kestrim_ipc_inited_Installer");
}

// Runs as "Installer" and sends to itself: handlers, self filter and the stop.
TEST(IpcLayer, HandlersSelfPacketsAndStop) {
  std::promise<ipc::IpcPacketPtr> got;
  auto& handlers = *ipc::GetIpcContext().handlers;
  EXPECT_TRUE(handlers.Register(80001, [&](ipc::IpcPacketPtr p) {
    got.set_value(p);
    return true;
  }));
  // Register refuses a second handler for the same message id.
  EXPECT_FALSE(handlers.Register(80001, [](ipc::IpcPacketPtr) { return true; }));
  IpcInit(ipc::kInstaller);
  // A second IpcInit leaves the first type in place, as the next check shows.
  IpcInit(ipc::kInstallerDownloader);  // once only
  EXPECT_EQ(ipc::GetIpcContext().own_type, ipc::kInstaller);
  EXPECT_TRUE(kits::ipc::PresenceHeld("kestrim_ipc_inited_Installer", kOwnNamespace));

  // Dropped by the self filter, then accepted with handle_self_ipc.
  EXPECT_TRUE(IpcSend(MakeIpcPacket(ipc::kInstaller, 80001, json("self"), false), kOwnNamespace));
  auto accepted = MakeIpcPacket(ipc::kInstaller, 80001, json("handled"), true);
  EXPECT_TRUE(IpcSend(accepted, kOwnNamespace));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get()->data, "handled");
  // Type 0 names no client, so the send is refused.
  EXPECT_FALSE(IpcSend(MakeIpcPacket(0, 1, json(1)), kOwnNamespace));  // "UNKNOWN"

  // A query to the own type gets no answer from itself.
  ipc::GetIpcContext().responser->Register(5, [](const json&) { return json(1); });
  // The own type's query gets no answer even with a responder registered; status 3 is also what
  // the garbage-reply test below expects.
  EXPECT_EQ(IpcQuery(ipc::kInstaller, 5, nullptr, 0, kOwnNamespace).status, 3);

  const auto start = std::chrono::steady_clock::now();
  IpcUninit();
  // IpcUninit has to stop the receive loop within one receive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // within one receive time-out
  EXPECT_FALSE(kits::ipc::PresenceHeld("kestrim_ipc_inited_Installer", kOwnNamespace));
  EXPECT_FALSE(IpcSend(MakeIpcPacket(20001, 80001, json(1)), kOwnNamespace));
  // After the stop, sends fail and a query returns status 4 at once. Query's future yields
  // nothing.
  EXPECT_EQ(IpcQuery(20001, 1, nullptr, 1000).status, 4);
  EXPECT_FALSE(ipc::IpcQuerier::Query(20001, 1, json(1), 1000).get());
  const auto sends = ipc::GetIpcContext().monitor->SendStats();
  // Both self sends count as sent and as received, the one the self filter dropped included.
  EXPECT_EQ(sends.at({ipc::kInstaller, ipc::kInstaller, 80001}).success, 2u);
  EXPECT_EQ(ipc::GetIpcContext().monitor->RecvStats().at({ipc::kInstaller, ipc::kInstaller, 80001}).total, 2u);
}

// Handlers that never return cannot pile up threads, nor hold IpcUninit.
TEST(IpcLayer, HandlerThreadsAreBounded) {
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The shared_future is captured by value so that every handler call waits on the same release.
  ipc::GetIpcContext().handlers->Register(7, [&, released](ipc::IpcPacketPtr) {
    ++started;
    released.wait();
    return true;
  });
  IpcInit(ipc::kInstaller);
  const int limit = ipc::HandlerThreads::kMaxThreads;
  // Ten more packets than kMaxThreads are sent, all with handle_self_ipc set, so each reaches the
  // handler.
  for (int i = 0; i < limit + 10; ++i) {
    ASSERT_TRUE(IpcSend(MakeIpcPacket(ipc::kInstaller, 7, json(i), true), kOwnNamespace));
  }
  ASSERT_TRUE(WaitUntil([&] { return started == limit; }));
  // The pause shows that no handler starts late once the limit is reached.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started, limit);
  EXPECT_EQ(ipc::GetIpcContext().threads.Running(), limit);
  // It returns while every handler is still held.
  auto uninit = std::async(std::launch::async, [] { IpcUninit(); });
  EXPECT_EQ(uninit.wait_for(testing_support::TimeLeft()), std::future_status::ready) << "IpcUninit waited for them";
  release.set_value();
  uninit.get();
  // Releasing the handlers lets them return, and WaitIdle then confirms every handler thread ends.
  EXPECT_TRUE(ipc::GetIpcContext().threads.WaitIdle(testing_support::TimeLeft()));
}

// The reply channel comes from the peer and becomes a folder name.
TEST(IpcLayer, ReplyChannelMustBeAPlainName) {
  ipc::IpcQueryResponser responser;
  std::atomic<int> calls{0};
  responser.Register(1, [&](const json&) {
    ++calls;
    return json(1);
  });
  // Each of these names makes OnQuery drop the packet before the handler runs, and so does a
  // query_id that is not an integer.
  for (const char* bad : {"..", ".", "../AppStore", "a/b", ""}) {
    auto packet = std::make_shared<ipc::IpcPacket>();
    packet->data = json{{"query_id", 1}, {"data", nullptr}};
    packet->response_channel = bad;
    responser.OnQuery(packet);
  }
  auto wrong = std::make_shared<ipc::IpcPacket>();
  wrong->data = json{{"query_id", true}, {"data", nullptr}};
  wrong->response_channel = "fine";
  responser.OnQuery(wrong);
  // The pause gives any wrongly started handler time to run before calls is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  auto good = std::make_shared<ipc::IpcPacket>();
  good->data = json{{"query_id", 1}, {"data", nullptr}};
  good->response_channel = "fine";
  responser.OnQuery(good);
  EXPECT_TRUE(WaitUntil([&] { return calls == 1; }));
  // The answer is sent on the context's shared threads, so the test waits for them to drain before
  // the responser goes away.
  EXPECT_TRUE(ipc::GetIpcContext().threads.WaitIdle(5s));
}

// A peer that answers every query with text that is not JSON cannot hold the query.
TEST(IpcLayer, GarbageOnTheReplyChannelDoesNotHoldTheQuery) {
  auto receiver = kits::ipc::Receiver::Open("RuzidEzo", kOwnNamespace);
  ASSERT_TRUE(receiver);
  std::atomic<bool> done{false};
  // The thread takes the reply channel from the first record that reaches 20001's channel, then
  // floods it with "not json" every millisecond until done.
  std::thread garbage([&] {
    std::string channel;
    while (!done && channel.empty()) {
      if (auto record = receiver->Receive(100)) channel = *ipc::DecodeWireText(*record).response_channel;
    }
    while (!done) {
      kits::ipc::Send(channel, kOwnNamespace, "not json");
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const ipc::IpcQueryResult result = IpcQuery(20001, 1, nullptr, 300, kOwnNamespace);
  done = true;
  garbage.join();
  // Status 3 after the 300 ms time-out, well within 5 s, shows the bad replies neither answer nor
  // extend the query.
  EXPECT_EQ(result.status, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
