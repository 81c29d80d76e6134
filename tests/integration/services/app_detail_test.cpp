// The app-detail service against a service on 127.0.0.1 (HTTPS with a test CA): the request,
// the memory cache before any request, the "configs" row as the fall-back of a reply without a
// readable detail, and no fall-back when the request itself fails.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/db/config_table.h"
#include "installer/services/app_detail_fetcher.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/loopback_services.h"
#include "tests/support/http/test_server.h"

namespace {

using nlohmann::json;
using testing_support::Reply;
using testing_support::TestServer;

// Builds a complete, readable detail for pkg. The tests below change one field at a time to make
// it unreadable.
json Detail(const std::string& pkg, const std::string& name) {
  return {{"pkg_name", pkg}, {"app_name", name}, {"icon", "https://cdn.example.test/i.png"},
          {"downloader_icon", "https://cdn.example.test/d.png"}, {"game_type", 2}};
}

// Wraps apps as data.apps in a reply whose code is 0, the form of a successful service answer.
std::string AppsReply(const json& apps) { return json{{"code", 0}, {"data", {{"apps", apps}}}}.dump(); }

class AppDetailFetch : public ::testing::Test {
 protected:
  // ProductPaths must be initialised before Table or Row are used, because both take the database
  // path from it.
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    hooks_.env_info = [] {
      EnvInfo info;
      info.cpu_model = "test cpu";
      return info;
    };
    server_.Handle("POST", kAppDetailPath, [this](const testing_support::ReceivedRequest&) {
      // The handler runs on a server thread, so it reads reply_ under the same mutex that Answer
      // writes it under.
      std::lock_guard lock(mutex_);
      return reply_;
    });
  }
  void Answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  static config_table::ConfigTable Table() {
    return config_table::ConfigTable(
        base::ProductPaths::Instance().UserDataPath(base::UserDataFolder::kDb, true) / "Configs.db");
  }
  // Returns the stored value text under pkg's cache key, or nullopt when there is no such row.
  static std::optional<std::string> Row(const std::string& pkg) {
    auto row = Table().Get(AppDetailCacheKey(pkg));
    return row ? std::optional(row->value) : std::nullopt;
  }

  testing_support::LoopbackServices services_;
  // This member is declared after services_, so the reference binds to a server that already
  // exists.
  TestServer& server_ = services_.server();
  std::mutex mutex_;
  Reply reply_;
  AppDetailHooks hooks_;
};

TEST_F(AppDetailFetch, AFetchedDetailIsKeptInMemoryAndInTheTable) {
  json detail = Detail("com.example.one", "示例应用");
  // A game_type of 3.9 comes back as 3, in both the returned detail and the stored row.
  detail["game_type"] = 3.9;
  // The reply also holds a second package, which the lookup must skip because it asks by package
  // name.
  Answer({200, AppsReply({{"com.example.one", detail}, {"com.example.other", Detail("com.example.other", "x")}})});
  const auto first = GetAppDetail("com.example.one", hooks_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app_name, "示例应用");
  EXPECT_EQ(first->downloader_icon, "https://cdn.example.test/d.png");
  EXPECT_EQ(first->game_type, 3);
  EXPECT_FALSE(first->developer);

  const auto received = server_.Received(kAppDetailPath);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Header("Rud-Access-Businessid"), "pc_rjf");
  EXPECT_EQ(received[0].Header("Content-Length"), std::to_string(received[0].body.size()));
  // The body is sent with a Content-Length that matches its size and without a Content-Type
  // header.
  EXPECT_FALSE(received[0].HasHeader("Content-Type"));
  const json body = json::parse(received[0].body);
  // Dumping the parsed body gives back the raw body, so the request was compact JSON with its keys
  // in sorted order.
  EXPECT_EQ(body.dump(), received[0].body);
  EXPECT_EQ(body["pkg_name"], "com.example.one");
  EXPECT_EQ(body["env_info"]["cpu_model"], "test cpu");

  // The row: the detail as written, without a "developer" it did not have.
  const auto row = Row("com.example.one");
  ASSERT_TRUE(row);
  EXPECT_EQ(json::parse(*row), json::parse(R"({"app_name":"示例应用","downloader_icon":"https://cdn.example.test/d.png",)"
                                           R"("game_type":3,"icon":"https://cdn.example.test/i.png",)"
                                           R"("pkg_name":"com.example.one"})"));

  // The second call is served from memory, even when the service has changed its mind.
  Answer({500, "down"});
  const auto again = GetAppDetail("com.example.one", hooks_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->app_name, "示例应用");
  // The count stays at 1 because the second call never reached the server.
  EXPECT_EQ(server_.CountOf(kAppDetailPath), 1u);
}

TEST_F(AppDetailFetch, AReplyWithoutAReadableDetailFallsBackToTheTable) {
  json with_developer = Detail("com.example.cached", "缓存");
  with_developer["developer"] = "dev";
  // Seeds the table directly with one readable row that includes developer, and one row whose
  // value is not JSON.
  ASSERT_TRUE(Table().Set({AppDetailCacheKey("com.example.cached"), with_developer.dump(), false, ""}));
  ASSERT_TRUE(Table().Set({AppDetailCacheKey("com.example.broken"), "{not json", false, ""}));

  json long_name = Detail("com.example.cached", std::string(5000, 'x'));
  json wrong_type = Detail("com.example.cached", "n");
  wrong_type["game_type"] = "2";
  json no_icon = Detail("com.example.cached", "n");
  no_icon.erase("downloader_icon");
  // None of these replies gives a readable detail for the cached package: one names another
  // package, one has a 5000-character name, one has game_type as a string, one lacks
  // downloader_icon, one has an empty apps array, one has data that is not an object, and one is
  // not JSON at all.
  const std::string replies[] = {
      AppsReply({{"com.example.else", Detail("com.example.else", "x")}}),
      AppsReply({{"com.example.cached", long_name}}),
      AppsReply({{"com.example.cached", wrong_type}}),
      AppsReply({{"com.example.cached", no_icon}}),
      AppsReply(json::array()),
      R"({"data":"x"})",
      "<html>",
  };
  for (const std::string& reply : replies) {
    Answer({200, reply});
    const auto cached = GetAppDetail("com.example.cached", hooks_);
    ASSERT_TRUE(cached) << reply.substr(0, 100);
    EXPECT_EQ(cached->app_name, "缓存");
    EXPECT_EQ(cached->developer, "dev");
    // With no row, or with a row that is not JSON, the fall-back has nothing to return.
    EXPECT_FALSE(GetAppDetail("com.example.nothing", hooks_)) << reply.substr(0, 100);
    EXPECT_FALSE(GetAppDetail("com.example.broken", hooks_)) << reply.substr(0, 100);
  }
  // The table does not fill the memory cache: each call asked the service.
  EXPECT_EQ(server_.CountOf(kAppDetailPath), std::size(replies) * 3);
}

TEST_F(AppDetailFetch, AFailedRequestGivesNothingEvenWithARow) {
  ASSERT_TRUE(Table().Set({AppDetailCacheKey("com.example.row"), Detail("com.example.row", "r").dump(), false, ""}));
  // A 500 status, even with a valid body, and an empty 200 reply both count as failed requests, so
  // the seeded row is never used.
  for (const Reply& reply : {Reply{500, AppsReply({{"com.example.row", Detail("com.example.row", "n")}})},
                             Reply{200, ""}}) {
    Answer(reply);
    EXPECT_FALSE(GetAppDetail("com.example.row", hooks_));
  }
  // Points the API host at a port from UnusedLoopbackPort, so the connection itself fails. setenv
  // changes the variable for the whole process.
  setenv("KESTRIM_API_HOST", testing_support::LoopbackHostport(testing_support::UnusedLoopbackPort()).c_str(), 1);
  EXPECT_FALSE(GetAppDetail("com.example.row", hooks_));
}

TEST_F(AppDetailFetch, TheTestSwitchStillAsksTheProductionHost) {
  // Even with api_debug_mode set to 1 under the machine hive, the same loopback server receives
  // exactly one request.
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                                        "api_debug_mode", 1));
  Answer({200, AppsReply({{"com.example.prod", Detail("com.example.prod", "p")}})});
  EXPECT_TRUE(GetAppDetail("com.example.prod", hooks_));
  EXPECT_EQ(server_.CountOf(kAppDetailPath), 1u);
}

}  // namespace
