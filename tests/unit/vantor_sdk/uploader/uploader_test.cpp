// The TCP uploader against the loopback collector: replies, silence, resets, refusals, an
// unresolvable host, big packets and replies, and the short waits once a stop has begun.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/analytics/test_collector.h"
#include "tests/support/time_limit.h"
#include "vantor_sdk/src/report/transport_mgr/started_flag.h"
#include "vantor_sdk/src/report/uploader/vantor_uploader.h"

namespace {

using namespace Vantor;
using testing_support::CollectorReply;
using testing_support::TestCollector;
using Clock = std::chrono::steady_clock;

class AnalyticsUploader : public ::testing::Test {
 protected:
  void SetUp() override {
    UploadTimeouts t;
    t.connect_ms = 2000;
    t.receive_ms = 300;
    t.stop_connect_ms = 200;
    t.stop_receive_ms = 100;
    SetUploadTimeouts(t);
    TransportStartedFlag() = true;
  }
  void TearDown() override { TransportStartedFlag() = false; }

  bool Upload(const std::string& packet, std::string& reply, const std::string& host = "127.0.0.1") {
    TcpUploader uploader;
    return uploader.Upload(host, collector.port(), packet, reply);
  }

  // A packet whose first two bytes do not announce a length: the collector reads to the end.
  static std::string Packet(size_t n) { return std::string(2, '\0') + std::string(n - 2, 'p'); }

  TestCollector collector;
};

TEST_F(AnalyticsUploader, OrderlyCloseGivesTrueWithWhatCameBack) {
  collector.Script({CollectorReply::CloseEmpty(), CollectorReply::Raw("answer"),
                    CollectorReply::Delay(std::chrono::milliseconds(100), 0)});
  std::string reply;
  EXPECT_TRUE(Upload(Packet(100), reply));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(collector.last_request_bytes(), 100u);
  EXPECT_TRUE(Upload(Packet(100), reply));
  EXPECT_EQ(reply, "answer");
  reply.clear();
  // An answer after a pause, within one read wait: a wait far beyond the pause on a busy machine.
  UploadTimeouts t;
  t.receive_ms = static_cast<int>(testing_support::TimeLeft().count());
  SetUploadTimeouts(t);
  EXPECT_TRUE(Upload(Packet(100), reply));
  EXPECT_FALSE(reply.empty());
}

TEST_F(AnalyticsUploader, PacketLargerThanTheSendBufferGoesOutWhole) {
  // The send shares the read's deadline, and the collector may read late on a busy machine; the
  // collector's close ends the wait.
  UploadTimeouts t;
  t.receive_ms = 20000;
  SetUploadTimeouts(t);
  collector.Script({CollectorReply::CloseEmpty()});
  std::string reply;
  EXPECT_TRUE(Upload(Packet(600000), reply));
  EXPECT_EQ(collector.last_request_bytes(), 600000u);
}

TEST_F(AnalyticsUploader, SilenceResetAndRefusalFail) {
  collector.Script({CollectorReply::HangOpen(), CollectorReply::Refuse()});
  std::string reply;
  const auto start = Clock::now();
  EXPECT_FALSE(Upload(Packet(50), reply));  // receive time-out
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(Upload(Packet(50), reply));  // reset

  // A port nobody listens on refuses at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  TcpUploader uploader;
  EXPECT_FALSE(uploader.Upload("127.0.0.1", ntohs(address.sin_port), Packet(50), reply));
}

TEST_F(AnalyticsUploader, AnswerThenSilenceFailsWithTheAnswerKept) {
  collector.Script({CollectorReply::HangOpen("partial")});
  std::string reply;
  EXPECT_FALSE(Upload(Packet(50), reply));
  EXPECT_EQ(reply, "partial");
}

TEST_F(AnalyticsUploader, UnresolvableHostConnectsNowhere) {
  std::string reply;
  // Connecting to 0.0.0.0 would reach the loopback collector; an unresolved host must not.
  EXPECT_FALSE(Upload(Packet(50), reply, ""));
  EXPECT_EQ(collector.connections(), 0u);
}

TEST_F(AnalyticsUploader, EmptyPacketAndHttpUploaderFail) {
  collector.Script({CollectorReply::CloseEmpty()});
  std::string reply;
  EXPECT_FALSE(Upload("", reply));
  HttpUploader http;
  EXPECT_FALSE(http.Upload("127.0.0.1", collector.port(), Packet(50), reply));
  EXPECT_TRUE(collector.WaitForConnections(1, std::chrono::seconds(2)));
  EXPECT_EQ(collector.connections(), 1u);  // only the TCP attempt connected
}

TEST_F(AnalyticsUploader, OversizedReplyIsRefused) {
  collector.Script({CollectorReply::Raw(std::string(kMaxReplyBytes + 1, 'r'))});
  std::string reply;
  EXPECT_FALSE(Upload(Packet(50), reply));
  EXPECT_LE(reply.size(), kMaxReplyBytes);
}

TEST_F(AnalyticsUploader, StopBegunUsesTheShortWaits) {
  UploadTimeouts t = GetUploadTimeouts();
  t.receive_ms = 20000;  // a started transport would wait this long
  SetUploadTimeouts(t);
  TransportStartedFlag() = false;
  collector.Script({CollectorReply::HangOpen()});
  std::string reply;
  const auto start = Clock::now();
  EXPECT_FALSE(Upload(Packet(50), reply));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
