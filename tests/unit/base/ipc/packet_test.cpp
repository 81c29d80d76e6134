/*
 * Tests client type names, the wire text a packet is sent as, and its decoding. PacketWireText
 * gives compact JSON with sorted keys and one trailing NUL. DecodeWireText reads up to the first
 * NUL and fills absent optional keys with defaults. It throws json::exception for a missing msg_id
 * or data, wrong types, numbers out of range and nesting of 64 levels or more. IpcSend turns a
 * throwing encode into a false result.
 */
#include "base/ipc/packet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/client_type.h"

namespace {
using nlohmann::json;

TEST(ClientTypeName, TableAndUnknowns) {
  EXPECT_EQ(ClientTypeName(10017), "KestrimVm");
  EXPECT_EQ(ClientTypeName(10008), "Installer");
  EXPECT_EQ(ClientTypeName(20001), "RuzidEzo");
  EXPECT_EQ(ClientTypeName(70001), "Rerevu");
  // Ids that fall in gaps of the table, beyond it or below zero all map to "UNKNOWN".
  for (int unknown : {0, 10007, 10012, -1, 10020, 99999}) EXPECT_EQ(ClientTypeName(unknown), "UNKNOWN") << unknown;
}

TEST(IpcPacket, BuiltPacketWireTextListsItsKeysSorted) {
  ipc::IpcPacket packet(10008, 20001, 80001, json{{"名", "值"}}, false);
  const std::string wire = ipc::PacketWireText(packet);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), '\0');
  // Only the last byte is a NUL, and the JSON holds no spaces.
  const std::string text = wire.substr(0, wire.size() - 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find("\"名\":\"值\""), std::string::npos);  // UTF-8 kept, not escaped
  // The reply channel key is left out when it is not set.
  EXPECT_EQ(text.find("response_channel"), std::string::npos);
  const std::vector<std::string> order = {"\"data\"", "\"from\"", "\"from_process_id\"", "\"handle_self_ipc\"",
                                          "\"msg_id\"", "\"send_time_us\"", "\"to\"", "\"to_process_id\"",
                                          "\"uac\"", "\"unique_id\""};
  // Each key must be found at a later position than the one before it, which gives the sorted
  // order.
  std::size_t last = 0;
  for (const std::string& key : order) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  const ipc::IpcPacket back = ipc::DecodeWireText(wire);
  EXPECT_EQ(back.from, 10008);
  EXPECT_EQ(back.to, 20001);
  EXPECT_EQ(back.msg_id, 80001);
  // The built packet carries the current process id as its sender.
  EXPECT_EQ(back.from_process_id, static_cast<uint64_t>(getpid()));
  // The built packet has a unique_id set, 36 characters long.
  EXPECT_EQ(back.unique_id->size(), 36u);
  EXPECT_EQ(back.data, packet.data);
}

TEST(IpcPacket, AbsentOptionalKeysDecodeToTheEmptyPacket) {
  // The unknown key "x" is ignored. Absent pids read as 0, uac as true and handle_self_ipc as
  // false, and the optional fields stay empty.
  const ipc::IpcPacket p = ipc::DecodeWireText(R"({"from":1,"to":2,"msg_id":3,"data":null,"x":1})");
  EXPECT_EQ(p.to_process_id, 0u);
  EXPECT_EQ(p.from_process_id, 0u);
  EXPECT_EQ(p.uac, true);
  EXPECT_EQ(p.handle_self_ipc, false);
  EXPECT_FALSE(p.send_time_us);
  EXPECT_FALSE(p.unique_id);
  EXPECT_FALSE(p.response_channel);
  // Only the text up to the first NUL counts.
  EXPECT_EQ(ipc::DecodeWireText(std::string(R"({"from":1,"to":2,"msg_id":80001.0,"data":1})") + '\0' + "junk").msg_id,
            80001);
}

TEST(IpcPacket, BadBodiesAndNumbersAreParseErrors) {
  const std::string base = R"("from":1,"to":2,"data":null)";
  // msg_id must be a whole JSON number within int32: 2147483648 is one above the maximum and
  // -2147483649 one below the minimum. send_time_us must fit uint64, and 1.8446744073709552e19 is
  // the double 2^64. The flags, pids and channel must have their own JSON types.
  const std::vector<std::string> bad = {
      "[]",
      "not json",
      R"({"from":1,"to":2,"msg_id":3})",                    // no data
      "{" + base + R"(,"msg_id":"80001"})",
      "{" + base + R"(,"msg_id":true})",
      "{" + base + R"(,"msg_id":1.5})",
      "{" + base + R"(,"msg_id":2147483648})",
      "{" + base + R"(,"msg_id":-2147483649})",
      "{" + base + R"(,"msg_id":1e300})",
      "{" + base + R"(,"msg_id":3,"send_time_us":-1})",
      "{" + base + R"(,"msg_id":3,"send_time_us":1.8446744073709552e19})",
      "{" + base + R"(,"msg_id":3,"to_process_id":true})",
      "{" + base + R"(,"msg_id":3,"from_process_id":0.5})",
      "{" + base + R"(,"msg_id":3,"uac":1})",
      "{" + base + R"(,"msg_id":3,"response_channel":5})",
  };
  for (const std::string& text : bad) {
    EXPECT_THROW(ipc::DecodeWireText(text), json::exception) << text;
  }
  // The extremes themselves, INT32_MIN and UINT64_MAX, are accepted.
  EXPECT_EQ(ipc::DecodeWireText("{" + base + R"(,"msg_id":-2147483648,"send_time_us":18446744073709551615})")
                .send_time_us,
            18446744073709551615ull);
}

// Any local peer may send: a body nested deeper than 64 levels is refused while it is read, so
// that no handler ever copies or logs it by recursion.
TEST(IpcPacket, DataNestedTooDeeplyIsAParseError) {
  auto packet = [](int depth) {
    return R"({"from":1,"to":2,"msg_id":3,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 63 levels decode, and their compact text is 2 * 63 = 126 bracket characters.
  EXPECT_EQ(ipc::CompactJson(ipc::DecodeWireText(packet(63)).data).size(), 2u * 63);
  EXPECT_THROW(ipc::DecodeWireText(packet(64)), json::exception);
  // 65000 levels take about 130040 bytes, still under 128 KiB = 131072.
  const std::string deep = packet(65000);
  ASSERT_LE(deep.size(), 128u * 1024) << "within one record";
  EXPECT_THROW(ipc::DecodeWireText(deep), json::exception);
}

TEST(IpcPacket, TextThatIsNotUtf8FailsTheSendWithoutThrowing) {
  auto packet = MakeIpcPacket(20001, 80001, json(std::string("\xff\xfe")));
  // "\xff\xfe" is not valid UTF-8, so encoding the packet throws.
  EXPECT_THROW(ipc::PacketWireText(*packet), json::exception);
  bool sent = true;
  // IpcSend lets no exception out and returns false.
  EXPECT_NO_THROW(sent = IpcSend(packet, true));
  EXPECT_FALSE(sent);
}

}  // namespace
