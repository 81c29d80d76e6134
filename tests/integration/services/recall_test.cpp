// The recall service and the support group it hands out, against a service on 127.0.0.1 (HTTPS
// with a test CA): the request and its headers, the walk of the reply, and the built-in group
// on every kind of failure.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/paths/product_paths.h"
#include "common/data/feedback_config_fetcher.h"
#include "common/data/rjf_recall_fetcher.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/loopback_services.h"
#include "tests/support/http/test_server.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

using nlohmann::json;
using testing_support::Reply;
using testing_support::TestServer;

// A recall reply whose fieldS.content holds `content` as text.
std::string GroupReply(const std::string& content) {
  // Builds {queue:[{items:[{fieldS:{content:…}}]}]}, storing content as a JSON string, so the
  // group list inside it is parsed a second time.
  return json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", content}}}}})}}})}}.dump();
}

class Recall : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    // The handler runs on the server's thread. It reads reply_ under the same mutex that Answer
    // takes to change it.
    server_.Handle("POST", data::kRecallPath, [this](const testing_support::ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
  }
  void Answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  testing_support::LoopbackServices services_;
  TestServer& server_ = services_.server();
  std::mutex mutex_;
  Reply reply_;
  // A default-built config whose number and link are the built-in group that the fetch results
  // below fall back to.
  const data::PellowGroupCfg builtin_;
};

TEST_F(Recall, TheGroupRequestCarriesItsBodyAndHeaders) {
  Answer({200, GroupReply(R"([{"pellow_number":123456789,"pellow_group_link":"https://group.example.test/j?k=1"}])")});
  // An empty scene is sent as unknown, as the listS check below shows.
  const data::PellowGroupCfg group = data::FetchPellowGroupCfg("");
  EXPECT_EQ(group.number, "123456789");
  EXPECT_EQ(group.link, "https://group.example.test/j?k=1");

  const auto received = server_.Received(data::kRecallPath);
  ASSERT_EQ(received.size(), 1u);
  const auto& request = received[0];
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.Header("Rud-Access-Businessid"), "rjfpcclient");
  const json body = json::parse(request.body);
  // Re-dumping the parsed body gives the same bytes only if the request was compact with sorted
  // keys, since nlohmann::json keeps object keys in sorted order.
  EXPECT_EQ(body.dump(), request.body);  // compact, keys in byte order
  EXPECT_EQ(body["condition"]["bid"], "rjfpcclient");
  EXPECT_EQ(body["condition"]["listS"],
            json::parse(R"({"error_code":{"repStr":["0"]},"scene":{"repStr":["unknown"]}})"));
  EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(body["reqHead"]["expSceneIds"], "92403");
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"], VantorClient::VantorDeviceId());
  // requestId must be an upper-case hex UUID.
  EXPECT_TRUE(std::regex_match(body["reqHead"]["requestId"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

  // A second call sends its scene as given, with a new requestId.
  data::FetchPellowGroupCfg("install");
  const json second = json::parse(server_.Received(data::kRecallPath).at(1).body);
  EXPECT_EQ(second["condition"]["listS"]["scene"]["repStr"], json::array({"install"}));
  EXPECT_NE(second["reqHead"]["requestId"], body["reqHead"]["requestId"]);
}

TEST_F(Recall, TheReplyIsWalkedToFieldS) {
  struct Case {
    Reply reply;
    std::optional<json> field;
  };
  // Missing or empty parts (no queue, an empty queue, null items) give JSON null. A wrong type,
  // unparsable text, 100 levels of nesting, an empty body or a non-200 status give no value at
  // all.
  const Case cases[] = {
      {{200, R"({"queue":[{"items":[{"fieldS":{"a":1}}]}]})"}, json{{"a", 1}}},
      {{200, R"({"other":1})"}, json(nullptr)},
      {{200, R"({"queue":[]})"}, json(nullptr)},
      {{200, R"({"queue":[{"items":null}]})"}, json(nullptr)},
      {{200, R"({"queue":{"items":[]}})"}, std::nullopt},
      {{200, R"({"queue":"x"})"}, std::nullopt},
      {{200, R"([1,2])"}, std::nullopt},
      {{200, "<html>"}, std::nullopt},
      {{200, std::string(100, '[') + std::string(100, ']')}, std::nullopt},
      {{200, ""}, std::nullopt},
      {{500, R"({"queue":[]})"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Answer(c.reply);
    // The failure message carries the status and the body, so a failing case can be told apart.
    EXPECT_EQ(data::FetchRjfRecall("cmd", "bid", json::object()), c.field) << c.reply.status << " " << c.reply.body;
  }
}

TEST_F(Recall, TheBuiltInGroupStandsInForWhatCannotBeRead) {
  const std::string link = "https://group.example.test/join";
  struct Case {
    Reply reply;
    std::string number;  // empty: the built-in one
    std::string link;    // empty: the built-in one
  };
  // A whole-valued double number is printed without its fraction. A missing, file: or
  // 3000-character link keeps the number but takes the built-in link. A number that is text,
  // negative or boolean, or a group list that is not an array, drops both.
  const Case cases[] = {
      {{200, GroupReply(R"([{"pellow_number":123456789.0,"pellow_group_link":")" + link + R"("}])")}, "123456789", link},
      {{200, GroupReply(R"([{"pellow_number":7}])")}, "7", ""},
      {{200, GroupReply(R"([{"pellow_number":7,"pellow_group_link":"file:///etc/passwd"}])")}, "7", ""},
      {{200, GroupReply(R"([{"pellow_number":7,"pellow_group_link":"https://h/)" + std::string(3000, 'a') + R"("}])")},
       "7", ""},
      {{200, GroupReply(R"([{"pellow_number":"123","pellow_group_link":")" + link + R"("}])")}, "", ""},
      {{200, GroupReply(R"([{"pellow_number":-5,"pellow_group_link":")" + link + R"("}])")}, "", ""},
      {{200, GroupReply(R"([{"pellow_number":true,"pellow_group_link":")" + link + R"("}])")}, "", ""},
      {{200, GroupReply(R"({"pellow_number":7,"pellow_group_link":")" + link + R"("})")}, "", ""},
      {{200, GroupReply("[]")}, "", ""},
      {{200, GroupReply("not json")}, "", ""},
      {{200, R"({"queue":[{"items":[{"fieldS":{"content":7}}]}]})"}, "", ""},
      {{200, R"({"other":1})"}, "", ""},
      {{200, R"({"queue":{}})"}, "", ""},
      {{200, "<html>"}, "", ""},
      {{200, ""}, "", ""},
      {{404, GroupReply(R"([{"pellow_number":7}])")}, "", ""},
  };
  for (const Case& c : cases) {
    Answer(c.reply);
    const data::PellowGroupCfg group = data::FetchPellowGroupCfg("");
    // Bodies are cut to 120 characters in messages, because one case carries a 3000-character
    // link.
    EXPECT_EQ(group.number, c.number.empty() ? builtin_.number : c.number) << c.reply.body.substr(0, 120);
    EXPECT_EQ(group.link, c.link.empty() ? builtin_.link : c.link) << c.reply.body.substr(0, 120);
  }
  // No service at all.
  setenv("KESTRIM_API_HOST", testing_support::LoopbackHostport(testing_support::UnusedLoopbackPort()).c_str(), 1);
  const data::PellowGroupCfg group = data::FetchPellowGroupCfg("");
  EXPECT_EQ(group.number, builtin_.number);
  EXPECT_EQ(group.link, builtin_.link);
}

}  // namespace
