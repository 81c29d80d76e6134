// The collector's reply: decoding down to the result code, the data map's "detail" rules, and
// the request's judgement of a reply (only result -1 is a failure).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/analytics/test_collector.h"
#include "vantor_sdk/src/report/codec/codec.h"
#include "vantor_sdk/src/report/crypto/upload_crypto.h"
#include "vantor_sdk/src/report/packet/upload_reply.h"
#include "vantor_sdk/src/report/vantor_request.h"

namespace {

using namespace Vantor;
using testing_support::TestCollector;

std::string Bytes(const CodecStream* s) {
  return std::string(reinterpret_cast<const char*>(StreamData(s)), static_cast<size_t>(StreamLength(s)));
}

// The result of a reply, or nothing when no response package can be had.
std::optional<int> ResultOf(const std::string& reply) {
  SocketResponsePackage* socket_reply =
      DecodeUploadReply(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int64_t>(reply.size()));
  EXPECT_NE(socket_reply, nullptr);
  ResponsePackage* response = DecodeResponsePackage(socket_reply->body);
  FreeSocketResponsePackage(socket_reply);
  if (response == nullptr) return std::nullopt;
  const int result = response->result;
  FreeResponsePackage(response);
  return result;
}

std::string Detail(int result) {
  ResponsePackage* p = NewResponsePackage();
  p->result = result;
  CodecStream* s = NewStream();
  WriteStruct(s, &p->base, 0);
  FreeResponsePackage(p);
  std::string out = Bytes(s);
  FreeStream(s);
  return out;
}

struct Entry {
  std::string key;
  std::string value;
  bool byte_vector = true;
};

// A reply whose envelope carries the given data map entries; with_tag4 false drops a required field.
std::string ReplyWith(const std::vector<Entry>& entries, bool with_tag4 = true) {
  CodecStream* data = NewStream();
  WriteHead(data, kTypeMap, 0);
  WriteInt32(data, static_cast<int32_t>(entries.size()), 0);
  for (const auto& e : entries) {
    WriteString(data, e.key.data(), static_cast<int64_t>(e.key.size()), 0);
    if (e.byte_vector) {
      WriteByteVector(data, e.value.data(), static_cast<int64_t>(e.value.size()), 1);
    } else {
      WriteString(data, e.value.data(), static_cast<int64_t>(e.value.size()), 1);
    }
  }
  CodecStream* fields = NewStream();
  WriteShort(fields, 2, 1);
  if (with_tag4) WriteInt32(fields, 0, 4);
  WriteString(fields, "", 0, 5);
  WriteString(fields, "", 0, 6);
  WriteByteVector(fields, StreamData(data), StreamLength(data), 7);
  const std::string plain = std::string(4, '\0') + Bytes(fields);
  FreeStream(data);
  FreeStream(fields);

  const std::string cipher = *CompressAndEncrypt(plain, GetSessionKeyPair().key);
  CodecStream* payload = NewStream();
  CodecMap* header = NewMap("string");
  WriteInt32(payload, 0, 0);
  WriteMap(payload, header, 1);
  WriteByteVector(payload, cipher.data(), static_cast<int64_t>(cipher.size()), 2);
  FreeMap(header);
  const std::string frame = std::string("\x00\x00", 2) + Bytes(payload) + "\r\n";
  FreeStream(payload);
  return frame;
}

TEST(AnalyticsReply, ResultCodesComeThrough) {
  for (int result : {0, 1, -2, -1, 300}) {
    EXPECT_EQ(ResultOf(TestCollector::BuildReply(result, GetSessionKeyPair().key)), result);
  }
  // The length bytes are not checked.
  std::string reply = TestCollector::BuildReply(5, GetSessionKeyPair().key);
  reply[0] = '\x7F';
  reply[1] = '\x01';
  EXPECT_EQ(ResultOf(reply), 5);
}

TEST(AnalyticsReply, ShortOrForeignRepliesGiveNothing) {
  EXPECT_EQ(ResultOf("abc"), std::nullopt);
  EXPECT_EQ(ResultOf(""), std::nullopt);
  EXPECT_EQ(ResultOf(TestCollector::BuildReply(0, "FEDCBA9876543210")), std::nullopt);  // other key
  EXPECT_EQ(ResultOf(std::string("\x00\x10garbage, not a reply\r\n", 24)), std::nullopt);
}

TEST(AnalyticsReply, DetailEntryRules) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<int> result;
    bool with_tag4 = true;
  };
  const Case cases[] = {
      {"detail", {{"detail", Detail(7)}}, 7},
      {"no detail", {{"other", Detail(7)}}, std::nullopt},
      {"other case", {{"Detail", Detail(7)}}, std::nullopt},
      {"empty map", {}, std::nullopt},
      {"first of two", {{"detail", Detail(-1)}, {"detail", Detail(0)}}, -1},
      {"bad entry kept, later read", {{"x", "text", false}, {"detail", Detail(3)}}, 3},
      {"detail not a byte vector", {{"detail", Detail(3), false}}, std::nullopt},
      {"envelope without tag 4", {{"detail", Detail(7)}}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultOf(ReplyWith(c.entries, c.with_tag4)), c.result) << c.what;
}

TEST(AnalyticsReply, RequestJudgesTheReply) {
  auto request = MakeVantorRequest("event", {{"log_id", "1"}});
  const std::string key = GetSessionKeyPair().key;
  struct Case {
    const char* what;
    std::string reply;
    bool delivered;
  };
  const Case cases[] = {
      {"result 0", TestCollector::BuildReply(0, key), true},
      {"result 1", TestCollector::BuildReply(1, key), true},
      {"result -2", TestCollector::BuildReply(-2, key), true},
      {"result -1", TestCollector::BuildReply(-1, key), false},
      {"empty", "", true},
      {"garbage", "garbage", true},
  };
  for (const auto& c : cases) EXPECT_EQ(request->HandleResponse(c.reply), c.delivered) << c.what;
}

}  // namespace
