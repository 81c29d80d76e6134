// The client-update request against a service on 127.0.0.1 (HTTPS with a test CA): the request
// it sends, the reply rules, the retries with their pauses, the second client and the codes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/http_setup.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "installer/global_config.h"
#include "installer/services/client_update_fetcher.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/loopback_services.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

using nlohmann::json;
using testing_support::Reply;
using testing_support::TestServer;

const char kGoodReply[] =
    R"({"code":0,"msg":"ok","data":{"version":"5.1.0.1","exp_id":"e9","components":[)"
    R"({"size":100,"type":1,"name":"Kestrim","url":"https://dl/k.7z","md5":"AA","version":"5.1.0.1"},)"
    R"({"size":200,"type":2,"name":"Engine","url":"https://dl/e.7z","md5":"BB","version":"2.0"}]}})";

using testing_support::LoopbackHostport;

class ClientUpdate : public ::testing::Test {
 protected:
  // Sets a channel id above 32 bits, so the request test can see it cut to its low half. The
  // sleep_until hook records how long each pause would last instead of sleeping, so retry tests
  // finish at once and can still check every pause.
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    GetGlobalConfig().install_config.channel_id = 5000000001ull;
    hooks_.sleep_until = [this](std::chrono::steady_clock::time_point until) {
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
  }

  // Answers the n-th request (from 1) with replies(n).
  void Serve(std::function<Reply(int)> replies) {
    // The handler runs on the server's thread, hence the atomic count. The pre-increment numbers
    // the first request 1, so replies(1) answers it.
    server_.Handle("POST", kClientUpdatePath, [this, replies](const testing_support::ReceivedRequest&) {
      return replies(++count_);
    });
  }
  // The codes live in the process-wide config and outlast a call, so a loop over cases must reset
  // them before each one.
  static void ResetCodes() {
    GlobalConfig& c = GetGlobalConfig();
    c.error_code = 0;
    c.detail_code_0 = c.detail_code_1 = c.detail_code_2 = c.detail_code_3 = 0;
  }
  // Order is the overall code, then four detail codes. The tests below read the first client's
  // HTTP status and transport code from slots 1 and 2, and the second client's from slots 3 and 4.
  static std::vector<int> Codes() {
    const GlobalConfig& c = GetGlobalConfig();
    return {c.error_code, c.detail_code_0, c.detail_code_1, c.detail_code_2, c.detail_code_3};
  }

  // Declared before server_, which is bound to it during construction. Swapping the two fields
  // would bind the reference to an object not yet built.
  testing_support::LoopbackServices services_;
  TestServer& server_ = services_.server();
  std::atomic<int> count_{0};
  ClientUpdateHooks hooks_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(ClientUpdate, RequestCarriesTheBusinessIdAndTheBody) {
  Serve([](int) { return Reply{200, kGoodReply, "application/json"}; });
  const auto info = RequestClientUpdateInfo(hooks_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "5.1.0.1");
  EXPECT_EQ(info->exp_id, "e9");
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[1].name, "Engine");
  EXPECT_EQ(Codes(), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(pauses_.empty());

  const auto received = server_.Received(kClientUpdatePath);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Header("Rud-Access-Businessid"), "pc_rjf");
  const std::string& body = received[0].body;
  // The body must begin with env_info, so the key order of the serialised request is fixed, not
  // only its content.
  EXPECT_EQ(body.rfind(R"({"env_info":{"architecture":)", 0), 0u);
  const json j = json::parse(body);
  // Exactly five top-level keys: env_info, guid, scene, oem_type and supply_channel.
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["guid"], VantorClient::VantorDeviceId());
  EXPECT_EQ(j["scene"], 2);
  EXPECT_EQ(j["oem_type"], 0);
  EXPECT_EQ(j["supply_channel"], 705032705u);  // low 32 bits of 5000000001
  EXPECT_EQ(j["env_info"].size(), 30u);
  EXPECT_EQ(j["env_info"]["media_channel"], "2000");
  // guid is a string and never the first key.
  EXPECT_NE(body.find(R"(,"guid":")"), std::string::npos);
  EXPECT_LT(body.find(R"("guid":)"), body.find(R"("oem_type":)"));
  EXPECT_LT(body.find(R"("scene":)"), body.find(R"("supply_channel":)"));
}

TEST_F(ClientUpdate, ReplyRules) {
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  auto reply = [](const std::string& components, const std::string& extra = "") {
    // Wraps the given components in an otherwise accepted reply; `extra` is spliced in right after
    // the version.
    return R"({"code":0,"data":{"version":"1.0")" + extra + R"(,"components":[)" + components + "]}}";
  };
  // A size of 1.5 checks that fractional sizes are accepted and cut to 1, as asserted in the loop.
  const std::string good = R"({"size":1.5,"type":1,"name":"Kestrim","url":"u","md5":"m","version":"1"})";
  // In the code 0.0 case, substr(17) drops the 17 characters of `{"code":0,"data":` from
  // reply(good), so only the spelling of the code changes.
  const std::vector<Case> cases = {
      {"fractional size", reply(good), true},
      {"code 0 as a fraction is still the number 0", R"({"code":0.0,"data":)" + reply(good).substr(17), true},
      {"empty components", reply(""), false},
      {"code as a string", R"({"code":"0","data":{"version":"1","components":[)" + good + "]}}", false},
      {"code not 0", R"({"code":1,"data":{"version":"1","components":[)" + good + "]}}", false},
      {"no code", R"({"data":{"version":"1","components":[)" + good + "]}}", false},
      {"missing md5", reply(R"({"size":1,"type":1,"name":"K","url":"u","version":"1"})"), false},
      {"exp_id as a number", reply(good, R"(,"exp_id":5)"), false},
      {"component name with a separator", reply(R"({"size":1,"type":1,"name":"../x","url":"u","md5":"m","version":"1"})"),
       false},
      {"component name dot dot", reply(R"({"size":1,"type":1,"name":"..","url":"u","md5":"m","version":"1"})"), false},
      {"no data", R"({"code":0})", false},
      {"not JSON", "<html>busy</html>", false},
      {"a JSON array", "[0]", false},
  };
  std::string body;
  // The handler captures body by reference, so each case only assigns body before calling.
  Serve([&body](int) { return Reply{200, body, "application/json"}; });
  for (const Case& c : cases) {
    ResetCodes();
    body = c.body;
    const auto info = RequestClientUpdateInfo(hooks_);
    // A reply that arrives but breaks a rule is not retried. It leaves error_code 6 and costs one
    // request, as the count after the loop checks.
    EXPECT_EQ(info.has_value(), c.accepted) << c.what;
    EXPECT_EQ(GetGlobalConfig().error_code.load(), c.accepted ? 0 : 6) << c.what;
    if (info) {
      EXPECT_EQ(info->components[0].size, 1u) << c.what;
      // None of the accepted bodies carries exp_id, so it must stay empty.
      EXPECT_FALSE(info->exp_id) << c.what;
    }
  }
  EXPECT_EQ(count_.load(), static_cast<int>(cases.size()));  // one request each
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ClientUpdate, RetriesUntilAnAttemptSucceeds) {
  // Two 500s, then a success: three requests and one pause after each failure. Each pause must
  // exceed 1900 ms.
  Serve([](int n) { return n <= 2 ? Reply{500, "busy"} : Reply{200, kGoodReply}; });
  EXPECT_TRUE(RequestClientUpdateInfo(hooks_));
  EXPECT_EQ(count_.load(), 3);
  ASSERT_EQ(pauses_.size(), 2u);
  for (auto pause : pauses_) EXPECT_GT(pause, std::chrono::milliseconds(1900));
}

TEST_F(ClientUpdate, FallsBackToTheSecondClientAfterFifteenAttempts) {
  // The 16th request is the second client's.
  Serve([](int n) { return n <= 15 ? Reply{503, "down"} : Reply{200, kGoodReply}; });
  // Fifteen refusals use up the first client. The second client's single attempt succeeds, and a
  // success from it leaves every code at zero.
  const auto info = RequestClientUpdateInfo(hooks_);
  ASSERT_TRUE(info);
  EXPECT_EQ(count_.load(), 16);
  EXPECT_EQ(pauses_.size(), 15u);  // the last failed attempt sleeps too
  EXPECT_EQ(Codes(), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST_F(ClientUpdate, BothClientsFailingGiveCodeOneWithTheirDetails) {
  Serve([](int n) { return n <= 15 ? Reply{503, "down"} : Reply{502, "gateway"}; });
  EXPECT_FALSE(RequestClientUpdateInfo(hooks_));
  EXPECT_EQ(count_.load(), 16);
  // Overall code 1, with each client's HTTP status and no transport error.
  EXPECT_EQ(Codes(), (std::vector<int>{1, 503, 0, 502, 0}));

  // An empty body counts as a failed attempt.
  ResetCodes();
  count_ = 0;
  pauses_.clear();
  // Replaces the Serve handler, so every reply is a 200 with an empty body.
  server_.Handle("POST", kClientUpdatePath, [this](const testing_support::ReceivedRequest&) {
    ++count_;
    return Reply{200, ""};
  });
  EXPECT_FALSE(RequestClientUpdateInfo(hooks_));
  EXPECT_EQ(count_.load(), 16);
  // The 200 status is still stored as each client's detail, even though the attempt failed.
  EXPECT_EQ(Codes(), (std::vector<int>{1, 200, 0, 200, 0}));
}

TEST_F(ClientUpdate, EveryStepIsLogged) {
  // Fifteen refusals, then the second client gets a reply whose component lacks its md5.
  Serve([](int n) {
    return n <= 15 ? Reply{503, "down"}
                   : Reply{200, R"({"code":0,"data":{"version":"1","components":[{"size":1,"type":1,"name":"K",)"
                                R"("url":"u","version":"1"}]}})"};
  });
  // The logger is started and stopped around the call, so its file holds everything written before
  // it is read.
  base::Logger& logger = base::GetAppLogger();
  logger.Start("kestrim_install");
  EXPECT_FALSE(RequestClientUpdateInfo(hooks_));
  logger.Stop();
  std::ifstream in(logger.path());
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // Each first-client retry logs its status, its transport code and the full URL of the loopback
  // service.
  const std::string retry = "retry update api, http code: 503 error code: 0 url: https://" +
                            LoopbackHostport(server_.port()) + kClientUpdatePath;
  std::size_t retries = 0;
  // Counts occurrences by restarting the search one past each hit.
  for (std::size_t at = log.find(retry); at != std::string::npos; at = log.find(retry, at + 1)) ++retries;
  EXPECT_EQ(retries, 15u);
  // The second client's failure is logged with its own wording.
  EXPECT_NE(log.find("curl post error, httpcode 503, errorcode 0"), std::string::npos);
  const std::size_t parse = log.find("json parse fail, ");
  ASSERT_NE(parse, std::string::npos);
  // The parse-failure message names the missing md5 field.
  EXPECT_NE(log.find("md5", parse), std::string::npos);
  // The second client's reply arrived but was rejected, so the result is 6 rather than the 1 of an
  // HTTP or transport failure.
  EXPECT_EQ(GetGlobalConfig().error_code.load(), 6);
}

TEST_F(ClientUpdate, UnreachableServiceGivesTransportErrors) {
  // Pointing the API host at an unused loopback port makes every connection fail. The fifteen
  // pauses show the first client still uses all its attempts.
  setenv("KESTRIM_API_HOST", LoopbackHostport(testing_support::UnusedLoopbackPort()).c_str(), 1);
  EXPECT_FALSE(RequestClientUpdateInfo(hooks_));
  EXPECT_EQ(pauses_.size(), 15u);
  const std::vector<int> codes = Codes();
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[2], 7);  // libcurl: could not connect
  // The second client's transport code lands in the last slot.
  EXPECT_EQ(codes[4], 12029);
}

TEST_F(ClientUpdate, DebugModeAsksTheTestHost) {
  // With the api_debug_mode registry value set, the request goes to the test host. The main host
  // points at an unused port, so the single successful request proves the switch.
  setenv("KESTRIM_API_TEST_HOST", LoopbackHostport(server_.port()).c_str(), 1);
  setenv("KESTRIM_API_HOST", LoopbackHostport(testing_support::UnusedLoopbackPort()).c_str(), 1);
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                                        "api_debug_mode", 1));
  Serve([](int) { return Reply{200, kGoodReply}; });
  EXPECT_TRUE(RequestClientUpdateInfo(hooks_));
  EXPECT_EQ(count_.load(), 1);
}

TEST_F(ClientUpdate, ARequestThatCannotBeSerialisedIsNotSent) {
  // cpu_model holds bytes that are not valid UTF-8, which nlohmann::json refuses to serialise. The
  // request is therefore never sent, and the call reports 104.
  hooks_.env_info = [](const std::function<bool()>&) {
    EnvInfo info;
    info.cpu_model = "\xff\xfe";
    return std::optional<EnvInfo>(info);
  };
  Serve([](int) { return Reply{200, kGoodReply}; });
  EXPECT_FALSE(RequestClientUpdateInfo(hooks_));
  EXPECT_EQ(GetGlobalConfig().error_code.load(), 104);
  EXPECT_EQ(count_.load(), 0);
}

}  // namespace

// The caller's stop cuts the request at once: a reply that stalls (the transfer under way) and
// the pause between attempts alike. Nothing more is sent, neither client's failure is recorded,
// and the stop decides the result.
TEST_F(ClientUpdate, AStopCutsTheRequestAndItsRetries) {
  struct Case {
    const char* name;
    bool stall;  // else every attempt is refused, and the stop comes in the pause after the first
  };
  // Both stop points run in one test. Each case resets the codes and the count and reinstalls the
  // handler.
  for (const Case& c : {Case{"a stalled reply", true}, Case{"the pause between attempts", false}}) {
    SCOPED_TRACE(c.name);
    ResetCodes();
    count_ = 0;
    Serve([](int) { return Reply{503, "down"}; });
    if (c.stall) {
      // Stalls each reply on this path for 60 s once it starts, so the stop must land during the
      // transfer.
      server_.SetFault(kClientUpdatePath, {.stall_after = 0, .stall_for = std::chrono::seconds(60)});
    } else {
      // The first case leaves its fault in place, but the pause case needs plain refusals.
      server_.ClearFault(kClientUpdatePath);
    }
    std::atomic<bool> cancel{false};
    ClientUpdateHooks hooks;  // the real pause
    hooks.cancel = &cancel;
    std::thread stop([&] {
      // Waits until the server holds a stalled reply, or until the first refusal has been counted,
      // then raises the flag.
      while (c.stall ? server_.StallsInProgress() == 0 : count_.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel = true;
    });
    EXPECT_FALSE(RequestClientUpdateInfo(hooks));
    stop.join();
    // Only one request in either case: the stop ends the transfer, or the pause before a retry.
    EXPECT_EQ(count_.load(), 1);
    EXPECT_EQ(Codes(), (std::vector<int>{0, 0, 0, 0, 0}));
    // Frees the stalled reply, so it does not hold the server for the rest of its 60 s.
    server_.ReleaseStalls();
  }
  // Leaves no fault behind for tests that run after this one.
  server_.ClearFault(kClientUpdatePath);
}
