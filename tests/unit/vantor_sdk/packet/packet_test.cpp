// The upload packet: the request package's exact bytes, parameter escaping and event time,
// the frame around it (decoded again with the private half of the built-in key), and the
// refusal of a frame that does not fit its 16-bit length.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/analytics/test_collector.h"
#include "vantor_sdk/src/report/packet/upload_packet.h"
#include "vantor_sdk/src/report/utils/debug_log.h"
#include "vantor_sdk/src/report/vantor_config.h"

namespace {

using namespace Vantor;

struct Builder {
  std::string s;
  Builder& b(std::initializer_list<int> bytes) {
    for (int v : bytes) s += static_cast<char>(v);
    return *this;
  }
  Builder& t(const std::string& text) {
    s += text;
    return *this;
  }
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AnalyticsPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    VantorConfig config;
    config.app_key = "0123456789abcdef";
    SetConfigInForce(config);
  }
};

TEST_F(AnalyticsPacket, RequestPackageGoldenBytes) {
  const ParamMap params = {{"event_time", "1700000000000"}, {"a", "y&z"}, {"B", "x"}};
  auto plain = SerializeRequestPackage(BuildRequestPackage("install_start", params));
  ASSERT_TRUE(plain);
  Builder event;
  event.b({0x0A, 0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x0D}).t("install_start").b({0x4C});
  event.b({0x58, 0x00, 0x03});
  event.b({0x06, 0x01}).t("B").b({0x16, 0x01}).t("x");  // byte order: B before a
  event.b({0x06, 0x01}).t("a").b({0x16, 0x05}).t("y%26z");
  event.b({0x06, 0x0A}).t("event_time").b({0x16, 0x0D}).t("1700000000000");
  event.b({0x6D, 0x00, 0x0C, 0x73, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00});
  event.b({0x80, 0x01, 0x90, 0x01, 0xA6, 0x00, 0x0B});
  Builder expected;
  expected.b({0x00, 0x02, 0x16, 0x10}).t("0123456789abcdef").b({0x26, 0x00, 0x36, 0x07}).t("1.1.2.3");
  expected.b({0x49, 0x00, 0x01}).t(event.s);
  expected.b({0x56, 0x00, 0x68, 0x0C, 0x76, 0x00, 0x86, 0x00, 0x96, 0x00, 0xA6, 0x03}).t("win");
  EXPECT_EQ(*plain, expected.s);
}

TEST_F(AnalyticsPacket, EmptyParameterMapAndLongCode) {
  auto plain = SerializeRequestPackage(BuildRequestPackage(std::string(256, 'c'), {}));
  ASSERT_TRUE(plain);
  // Event code of 256 bytes: LongString head 0x37 and a four-byte length.
  EXPECT_NE(plain->find(Builder().b({0x37, 0x00, 0x00, 0x01, 0x00}).s + std::string(256, 'c') + "\x4C\x58\x0C"),
            std::string::npos);
}

TEST(AnalyticsPacketValues, EscapeParamValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b=c|d+e\r\nf", "a%26b%3Dc%7Cd%2Be  f"},
      {"100% \xC3\xA9", "100% \xC3\xA9"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeParamValue(in), out) << in;
}

TEST(AnalyticsPacketValues, GetEventTime) {
  const int64_t before = NowMs();
  EXPECT_EQ(GetEventTime({{"event_time", "  42xyz"}}), 42);
  EXPECT_EQ(GetEventTime({{"event_time", "-5"}}), -5);
  EXPECT_EQ(GetEventTime({{"event_time", "-9223372036854775808"}}), INT64_MIN);
  for (const char* now : {"abc", "99999999999999999999", "", "9223372036854775808"}) {
    const int64_t t = GetEventTime({{"event_time", now}});
    EXPECT_GE(t, before) << now;
    EXPECT_LE(t, NowMs()) << now;
  }
  EXPECT_GE(GetEventTime({{"other", "1"}}), before);
}

TEST_F(AnalyticsPacket, FrameCarriesTheEncryptedEventUnderTheWrappedKey) {
  const std::string& private_pem = testing_support::UseTestUploadKey();  // before the first packet
  const ParamMap params = {{"log_id", "L1"}, {"event_time", "1700000000000"}, {"k&=", "a&b=c|d+e\r\nf"}};
  std::string frame = "untouched";
  ASSERT_TRUE(EncodeUploadPacket("install_start", params, frame));
  ASSERT_GE(frame.size(), 8u);
  EXPECT_EQ((static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]), static_cast<int>(frame.size()));
  EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");
  EXPECT_EQ(frame.substr(2, 3), Builder().b({0x08, 0x00, 0x07}).s);
  EXPECT_EQ(frame.substr(5, 19), Builder().b({0x06, 0x0C}).t("sdk_platform").b({0x16, 0x01}).t("2").b({0x06, 0x09}).s);

  auto event = testing_support::TestCollector::DecodeFrame(frame, private_pem);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_code, "install_start");
  EXPECT_EQ(event->app_key, "0123456789abcdef");
  EXPECT_EQ(event->event_time, 1700000000000);
  EXPECT_EQ(event->params.at("k&="), "a%26b%3Dc%7Cd%2Be  f");  // keys are never escaped
  EXPECT_EQ(event->params.at("log_id"), "L1");
  const std::map<std::string, std::string> header = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},        {"cmd", "request_v2"},
      {"zep_version", "3.0"}, {"TYPE_COMPRESS", "2"},  {"vnt_key", event->header.at("vnt_key")}};
  EXPECT_EQ(event->header, header);
  EXPECT_EQ(event->header.at("vnt_key").size(), 172u);
}

TEST_F(AnalyticsPacket, EmptyCodeOrOversizedFrameLeavesTheOutputAlone) {
  std::vector<std::string> lines;
  std::mutex mutex;
  SetDebugLogSink([&](int, const std::source_location&, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::string out = "keep";
  EXPECT_FALSE(EncodeUploadPacket("", {}, out));
  EXPECT_EQ(out, "keep");

  // Incompressible bytes: the frame would pass 65,535 bytes.
  std::string noise(70000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(1 + (x >> 24) % 255);
  }
  EXPECT_FALSE(EncodeUploadPacket("big", {{"blob", noise}}, out));
  EXPECT_EQ(out, "keep");
  SetDebugLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("upload packet too large"), std::string::npos);

  // Just below the limit still goes out.
  EXPECT_TRUE(EncodeUploadPacket("big", {{"blob", noise.substr(0, 60000)}}, out));
  EXPECT_LE(out.size(), 65535u);
}

}  // namespace
