#include "installer/services/ui_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ui_link::Received;

// A peer that ends with records of root's unread resets the link: what it sent before it ended
// still reaches root, then the close.
TEST(UiLink, RecordsSentBeforeThePeerEndedArriveThoughItLeftOursUnread) {
  auto pair = ui_link::Link::MakePair();
  ASSERT_TRUE(pair.has_value());
  ui_link::Link root = std::move(pair->first);
  {
    ui_link::Link peer(std::move(pair->second));
    ASSERT_TRUE(root.Send({{"kind", "notice"}}));
    ASSERT_TRUE(peer.Send({{"kind", "exit"}}));
  }
  nlohmann::json record;
  ASSERT_EQ(root.Receive(1s, record), ui_link::Received::kRecord);
  EXPECT_EQ(record["kind"], "exit");
  EXPECT_EQ(root.Receive(1s, record), ui_link::Received::kClosed);
}

void SendRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Only the link's real end reads as closed (root takes that for the window gone): the peer
// closing or shutting its sending, also after records of its own or with ours unread. A record
// of no bytes, an oversized record, a read that fails on root's side, or nothing at all is not
// the end. The test plays the UI process; each read waits for nothing (all was sent before).
TEST(UiLink, OnlyTheLinksRealEndReadsAsClosed) {
  const std::string exit = R"({"kind":"exit"})";
  const struct {
    const char* what;
    std::function<void(int root, int& peer)> act;
    std::vector<Received> reads;
  } kCases[] = {
      {"nothing", [](int, int&) {}, {Received::kTimeout}},
      {"a record of no bytes", [](int, int& peer) { SendRaw(peer, ""); }, {Received::kTimeout}},
      {"a record of no bytes, then a record",
       [&](int, int& peer) {
         SendRaw(peer, "");
         SendRaw(peer, exit);
       },
       {Received::kRecord, Received::kTimeout}},
      {"a record over the bound",
       [](int, int& peer) { SendRaw(peer, std::string(ui_link::kMaxRecord + 1, ' ')); },
       {Received::kGarbage, Received::kTimeout}},
      {"root's descriptor no longer a socket",
       [](int root, int&) {
         const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
         ASSERT_GE(null, 0);
         ASSERT_EQ(dup3(null, root, O_CLOEXEC), root);
         close(null);
       },
       {Received::kFailed}},
      {"the peer closes", [](int, int& peer) { close(std::exchange(peer, -1)); }, {Received::kClosed}},
      {"the peer shuts its sending", [](int, int& peer) { shutdown(peer, SHUT_WR); }, {Received::kClosed}},
      {"a record, then the peer closes",
       [&](int, int& peer) {
         SendRaw(peer, exit);
         close(std::exchange(peer, -1));
       },
       {Received::kRecord, Received::kClosed}},
      {"a record of no bytes, then a record, then the peer closes",
       [&](int, int& peer) {
         SendRaw(peer, "");
         SendRaw(peer, exit);
         close(std::exchange(peer, -1));
       },
       {Received::kRecord, Received::kClosed}},
      {"a record of no bytes, then the peer closes",
       [](int, int& peer) {
         SendRaw(peer, "");
         close(std::exchange(peer, -1));
       },
       {Received::kClosed}},
      {"the peer closes with a record of root's unread",
       [&](int root, int& peer) {
         SendRaw(root, exit);
         close(std::exchange(peer, -1));
       },
       {Received::kClosed}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ui_link::Link root{platform::UniqueFd(fds[0])};
    int peer = fds[1];
    c.act(fds[0], peer);
    for (const Received expected : c.reads) {
      nlohmann::json record;
      EXPECT_EQ(root.Receive(0ms, record), expected);
    }
    if (peer >= 0) close(peer);
  }
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// Signals while root waits neither end the wait nor read as the link's end.
TEST(UiLink, ASignalDuringTheWaitIsNotTheEnd) {
  struct sigaction action {};
  action.sa_handler = CountSignal;  // no SA_RESTART: an interrupted wait fails with EINTR
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  auto pair = ui_link::Link::MakePair();
  ASSERT_TRUE(pair.has_value());
  ui_link::Link root = std::move(pair->first);
  ui_link::Link peer(std::move(pair->second));
  std::atomic<bool> waiting{false};
  Received got = Received::kTimeout;
  std::thread reader([&] {
    nlohmann::json record;
    waiting = true;
    got = root.Receive(60s, record);
  });
  const pthread_t reader_thread = reader.native_handle();
  while (!waiting.load()) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) {
    pthread_kill(reader_thread, SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(peer.Send({{"kind", "alive"}}));
  reader.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(got, Received::kRecord);
  EXPECT_GT(g_signals.load(), 0);
}

}  // namespace
