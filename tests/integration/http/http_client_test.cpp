// The second client against real servers on 127.0.0.1: method and URL checks, headers, charset
// decoding, downloads through a temporary file, the user's proxy as fall-back, TLS, time-outs.
#include "base/http/http_client.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/http/http_setup.h"
#include "tests/support/child_memory.h"
#include "tests/support/events/event_recorder.h"
#include "tests/support/http/forward_proxy.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/raw_server.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

using base::HttpClient;
using base::HttpResponse;
using testing_support::EventRecorder;
using testing_support::ReceivedRequest;
using testing_support::Reply;
using testing_support::SandboxRootOfTest;
using testing_support::TestServer;

// 64 << 20 is 67108864 bytes, well above the 300000-byte body, the largest served whole here.
constexpr std::uint64_t kBound = 64 << 20;  // larger than any body served here

using testing_support::ReadText;

// DeadUrl builds a loopback URL on a port with no listener, so any request to it is refused.
std::string DeadUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort()) + path;
}

// This fixture has the same proxy and limit setup as the libcurl tests, but no routes; each test
// adds its own.
class SecondClient : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetUserProxy({});
    // Generous, so that a loaded machine or a sanitizer build does not trip them; the tests of
    // the time-outs themselves shorten them.
    base::OverrideTransferLimits(base::TransferLimits{std::chrono::seconds(10), std::chrono::seconds(10)});
  }
  void TearDown() override { base::OverrideTransferLimits(std::nullopt); }

  EventRecorder sink_;
  TestServer server_;
};

TEST_F(SecondClient, OnlyExactMethodNamesAndANonEmptyUrl) {
  server_.ServeBytes("/x", "x");
  HttpClient client(server_.Url("/x"));
  // "Get" is refused before sending: error 87, status "404", and no hit on the server.
  EXPECT_FALSE(client.Send(false, "Get"));
  EXPECT_EQ(client.error_code(), 87u);
  EXPECT_EQ(client.GetStatusCode(), "404");
  EXPECT_EQ(server_.CountOf("/x"), 0u);

  HttpClient empty("");
  EXPECT_FALSE(empty.Send(false, "GET"));
  // An empty URL gives error 3.
  EXPECT_EQ(empty.error_code(), 3u);

  // HttpPost with an empty URL reports http_code 404 and error 3, and still emits one event with
  // result "-1".
  HttpResponse r = base::HttpPost("", "{}", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, 3);
  ASSERT_EQ(sink_.events("cgi_monitor").size(), 1u);
  EXPECT_EQ(sink_.events("cgi_monitor")[0].params.at("cgi_request_result"), "-1");

  HttpClient other_scheme("ftp://127.0.0.1/x");  // cannot be split as http: nothing sent
  EXPECT_FALSE(other_scheme.Send(false, "GET"));
  EXPECT_EQ(other_scheme.error_code(), 0u);
  EXPECT_EQ(other_scheme.GetStatusCode(), "404");

  HttpClient lower(server_.Url("/x"));
  // All-lowercase "get" is sent and succeeds with 200 and error 0.
  EXPECT_TRUE(lower.Send(false, "get"));
  EXPECT_EQ(lower.GetStatusCode(), "200");
  EXPECT_EQ(lower.error_code(), 0u);
}

TEST_F(SecondClient, PostSendsTheBusinessHeadersAndDecodesByCharset) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  struct Case {
    std::string content_type, body, expected;
  } cases[] = {
      {"application/json; charset=UTF-8", utf8, utf8},
      {"application/json;charset=utf-8", utf8 + std::string("\0rest", 5), utf8},
      {"text/plain; charset=GBK", gbk, utf8},
      {"text/plain; charset=utf8", gbk, utf8},  // not "utf-8": the ANSI code page
      {"text/plain", utf8, utf8},               // no charset: UTF-8
  };
  for (const auto& c : cases) {
    // Each case re-registers /svc, capturing c by reference; c stays alive while HttpPost waits
    // for the reply.
    server_.Handle("POST", "/svc", [&c](const ReceivedRequest&) { return Reply{200, c.body, c.content_type}; });
    HttpResponse r = base::HttpPost(server_.Url("/svc"), "{\"q\":1}", "");
    EXPECT_EQ(r.http_code, 200) << c.content_type;
    EXPECT_EQ(r.error_code, 0) << c.content_type;
    EXPECT_EQ(r.body, c.expected) << c.content_type;
  }
  auto got = server_.Received("/svc");
  ASSERT_FALSE(got.empty());
  // Only the first request is checked, since every case sends the same body and headers.
  EXPECT_EQ(got[0].body, "{\"q\":1}");
  EXPECT_EQ(got[0].Header("Rud-Access-Businessid"), "pc_rjf");
  // "7" is the byte length of {"q":1}.
  EXPECT_EQ(got[0].Header("Content-Length"), "7");
  // Sent as "Content-Type:" with nothing after it (the test server drops empty headers), so
  // libcurl's own form type is not sent.
  EXPECT_EQ(got[0].Header("Content-Type"), "");
  EXPECT_EQ(got[0].Header("User-Agent"), "kestrim_install");
}

TEST_F(SecondClient, TheCharsetComesFromTheFinalReplyOnly) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  // The 302 declares GBK, but the final 200 has no charset. charset() therefore reports "utf-8",
  // and the text passes through unchanged.
  server_.Handle("GET", "/moved", [&](const ReceivedRequest&) {
    return Reply{302, "moved", "text/html; charset=GBK", {{"Location", server_.Url("/svc")}}};
  });
  server_.Handle("GET", "/svc", [&](const ReceivedRequest&) { return Reply{200, utf8, "text/plain"}; });
  HttpClient client(server_.Url("/moved"));
  ASSERT_TRUE(client.Send(false, "GET"));
  EXPECT_EQ(client.GetStatusCode(), "200");
  EXPECT_EQ(client.charset(), "utf-8");
  EXPECT_EQ(client.response_text(), utf8);
}

TEST_F(SecondClient, DownloadReportsProgressAndWritesTheWholeBody) {
  const std::string data(300000, 'd');
  server_.ServeBytes("/pkg.7z", data);
  const auto target = SandboxRootOfTest() / "pkg.7z";
  std::vector<double> seen;
  // Progress is given as a percentage. The values must never decrease and must end at exactly
  // 100.0, and the body goes to the file, not to r.body.
  HttpResponse r = base::HttpDownloadToFile(server_.Url("/pkg.7z"), target, kBound, [&](double p) { seen.push_back(p); });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.header.find("Content-Length: 300000"), std::string::npos);
  EXPECT_EQ(ReadText(target), data);
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Nothing is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(SandboxRootOfTest()), {}), 1);
  auto events = sink_.events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
}

TEST_F(SecondClient, ErrorPageLandsInTheFileButACutBodyNeverDoes) {
  server_.Handle("GET", "/gone", [](const ReceivedRequest&) { return Reply{500, "server error page"}; });
  const auto target = SandboxRootOfTest() / "f.bin";
  // An error page with a complete body is still written to the target.
  HttpResponse r = base::HttpDownloadToFile(server_.Url("/gone"), target, kBound);
  EXPECT_EQ(r.http_code, 500);
  EXPECT_EQ(ReadText(target), "server error page");

  std::ofstream(target, std::ios::trunc) << "previous good file";
  server_.ServeBytes("/cut.bin", std::string(100000, 'c'));
  // The body is cut after 5000 of 100000 bytes. The result is kErrorConnection, the target keeps
  // "previous good file", and no other file is left.
  server_.SetFault("/cut.bin", {.cut_after = 5000});
  r = base::HttpDownloadToFile(server_.Url("/cut.bin"), target, kBound);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, static_cast<int>(HttpClient::kErrorConnection));
  EXPECT_EQ(ReadText(target), "previous good file");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(SandboxRootOfTest()), {}), 1);
}

TEST_F(SecondClient, DownloadIntoAMissingFolderIsAnError) {
  server_.ServeBytes("/f", "data");
  // A missing folder gives error 3 and status 404 with no request sent, but unlike
  // CurlDownloadToFile it still emits one event.
  HttpResponse r = base::HttpDownloadToFile(server_.Url("/f"), SandboxRootOfTest() / "missing" / "f", kBound);
  EXPECT_EQ(r.error_code, 3);
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(server_.CountOf("/f"), 0u);
  ASSERT_EQ(sink_.events("cgi_monitor").size(), 1u);
}

TEST_F(SecondClient, RefusedConnectionFailsWithItsErrorNumber) {
  // A refused connection gives kErrorCannotConnect with http_code 404, since no reply arrived.
  HttpResponse r = base::HttpPost(DeadUrl("/svc"), "{}", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int>(HttpClient::kErrorCannotConnect));
}

TEST_F(SecondClient, FallsBackToTheUsersProxy) {
  server_.Handle("POST", "/svc", [](const ReceivedRequest& req) { return Reply{200, "via proxy " + req.body}; });
  testing_support::ForwardProxy proxy;
  // The URL's port has no listener, and the proxy maps that port to the real server. The request
  // can therefore only succeed through the user's proxy, set in the first two fields.
  const int dead_port = testing_support::UnusedLoopbackPort();
  proxy.MapPort(dead_port, server_.port());
  base::SetUserProxy({proxy.Url(), proxy.Url(), ""});

  const std::string url = "http://127.0.0.1:" + std::to_string(dead_port) + "/svc";
  HttpResponse r = base::HttpPost(url, "{\"p\":1}", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "via proxy {\"p\":1}");
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  // The proxy sees the absolute-form request line with the original URL.
  EXPECT_EQ(proxy.RequestLines()[0], "POST " + url + " HTTP/1.1");
  auto got = server_.Received("/svc");
  ASSERT_EQ(got.size(), 1u);
  // Headers are set afresh for the attempt, not added once more.
  EXPECT_EQ(got[0].headers.count("Rud-Access-Businessid"), 1u);
  EXPECT_EQ(got[0].Header("Rud-Access-Businessid"), "pc_rjf");
}

TEST_F(SecondClient, StalledDownloadTimesOutAndCancelStopsIt) {
  server_.ServeBytes("/slow.bin", std::string(10000, 's'));
  server_.SetFault("/slow.bin", {.stall_after = 1000});
  // The path stalls after 1000 bytes, and the second limit is 300 ms. The result is kErrorTimeout
  // with http_code 200, and no target file is left.
  base::OverrideTransferLimits(base::TransferLimits{std::chrono::seconds(10), std::chrono::milliseconds(300)});
  const auto target = SandboxRootOfTest() / "slow.bin";
  HttpResponse r = base::HttpDownloadToFile(server_.Url("/slow.bin"), target, kBound);
  EXPECT_EQ(r.error_code, static_cast<int>(HttpClient::kErrorTimeout));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_FALSE(std::filesystem::exists(target));

  // The second limit is raised to 60 s, so only the cancel flag, set after 200 ms, can end this
  // run with kErrorCancelled.
  base::OverrideTransferLimits(base::TransferLimits{std::chrono::seconds(10), std::chrono::seconds(60)});
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  // An empty progress callback is passed, so cancel reaches the parameter after it.
  r = base::HttpDownloadToFile(server_.Url("/slow.bin"), target, kBound, {}, &cancel);
  canceller.join();
  EXPECT_EQ(r.error_code, static_cast<int>(HttpClient::kErrorCancelled));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SecondClient, CertificatesAreVerified) {
  testing_support::TestCa ca;
  setenv("KESTRIM_CA_BUNDLE", ca.WritePem(SandboxRootOfTest() / "ca.pem").c_str(), 1);
  TestServer trusted(TestServer::Tls{&ca});
  trusted.Handle("POST", "/svc", [](const ReceivedRequest&) { return Reply{200, "ok"}; });
  HttpResponse r = base::HttpPost(trusted.Url("/svc"), "{}", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "ok");

  testing_support::TestCa stranger("Stranger CA");
  TestServer unknown(TestServer::Tls{&stranger});
  unknown.Handle("POST", "/svc", [](const ReceivedRequest&) { return Reply{200, "ok"}; });
  r = base::HttpPost(unknown.Url("/svc"), "{}", "");
  // An unknown CA gives kErrorSecureFailure with http_code 404, and the server receives nothing.
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int>(HttpClient::kErrorSecureFailure));
  EXPECT_EQ(unknown.CountOf("/svc"), 0u);
  unsetenv("KESTRIM_CA_BUNDLE");
}

}  // namespace

namespace {

using testing_support::RawServer;

TEST_F(SecondClient, ALostResponseKeepsItsErrorWhenALaterAttemptSucceeds) {
  // The first scripted reply is empty and the second is a complete 200.
  RawServer raw({"", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"});
  HttpClient client(raw.Url("/x"));
  EXPECT_TRUE(client.Send(false, "GET"));
  EXPECT_EQ(client.GetStatusCode(), "200");
  EXPECT_EQ(client.response_text(), "ok");
  // Send succeeds on the second attempt, yet error_code keeps kErrorConnection from the lost first
  // response. Two requests arrive.
  EXPECT_EQ(client.error_code(), HttpClient::kErrorConnection);
  EXPECT_EQ(raw.Requests().size(), 2u);
}

TEST_F(SecondClient, ThreeAttemptsAtMost) {
  // With only an empty reply scripted, the client stops after three requests, reports 404 and
  // kErrorConnection, and creates no file.
  RawServer raw({""});
  HttpResponse r = base::HttpDownloadToFile(raw.Url("/x"), SandboxRootOfTest() / "x", kBound);
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, static_cast<int>(HttpClient::kErrorConnection));
  EXPECT_EQ(raw.Requests().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(SandboxRootOfTest() / "x"));
}

TEST_F(SecondClient, ProgressNeedsAContentLengthInAnyCase) {
  // No Content-Length: the body is read to the end of the connection, and no progress is told.
  RawServer no_length({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwhole body"});
  int calls = 0;
  HttpResponse r = base::HttpDownloadToFile(no_length.Url("/x"), SandboxRootOfTest() / "a", kBound, [&](double) { ++calls; });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(ReadText(SandboxRootOfTest() / "a"), "whole body");
  EXPECT_EQ(calls, 0);

  // A lowercase content-length header is still recognised, so progress is reported and ends at
  // 100.
  RawServer lower({"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nbody"});
  double last = 0;
  r = base::HttpDownloadToFile(lower.Url("/x"), SandboxRootOfTest() / "b", kBound, [&](double p) { last = p; });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_DOUBLE_EQ(last, 100.0);
}

}  // namespace

namespace {

// Writes past this many bytes fail (EFBIG) in this test process, root or not.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes an oversize write fail with EFBIG instead of ending the process. Only
  // the soft limit is lowered, so the destructor can raise it back.
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit{bytes, saved_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  // saved_ holds the limits that were in force before the constructor, and the destructor puts
  // them back.
  rlimit saved_{};
};

TEST_F(SecondClient, AFailedWriteIsAnErrorAndLeavesNoFile) {
  server_.ServeBytes("/big.bin", std::string(200000, 'b'));
  const auto target = SandboxRootOfTest() / "big.bin";
  HttpResponse r;
  {
    FileSizeLimit limit(50000);
    r = base::HttpDownloadToFile(server_.Url("/big.bin"), target, kBound);
  }
  EXPECT_EQ(r.error_code, 29);  // write fault
  // After error 29, neither the target nor a temporary file remains: the sandbox is empty.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(SandboxRootOfTest()), {}), 0);
  EXPECT_EQ(server_.CountOf("/big.bin"), 1u);  // no second attempt for a local failure
}

// The second client holds no more than the bound either: a 300 MiB reply (made as it is sent)
// ends the request at the bound with 12184, in memory or into a file, announced or not.
TEST_F(SecondClient, AReplyBeyondTheBoundEndsTheRequestWithoutReadingIt) {
  constexpr std::uint64_t kHuge = 300ull << 20;
  const auto target = SandboxRootOfTest() / "huge.bin";
  // Each pass uses its own TestServer, so BodyBytesSent and CountOf cover only that pass.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    TestServer server;
    // The same endless filler serves both the POST route and the GET route.
    auto huge = [chunked](const ReceivedRequest&) {
      Reply r;
      r.filler_bytes = kHuge;
      r.chunked = chunked;
      return r;
    };
    server.Handle("POST", "/huge", huge);
    server.Handle("GET", "/huge", huge);
    // The lambda returns 1 only when both the POST and the download were refused with
    // kErrorResponseTooLarge after a 200 and kept no body.
    const auto run = testing_support::MeasureInChild([&]() -> std::int64_t {
      const HttpResponse post = base::HttpPost(server.Url("/huge"), "{}", "");
      const HttpResponse get = base::HttpDownloadToFile(server.Url("/huge"), target, 4 << 20);
      const auto refused = [](const HttpResponse& r) {
        return r.error_code == static_cast<std::int32_t>(HttpClient::kErrorResponseTooLarge) && r.http_code == 200 &&
               r.body.empty();
      };
      return refused(post) && refused(get);
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, 1);
    if (run->measured) {
      EXPECT_LT(run->peak_growth_bytes, 64u << 20);
    }
    // The server sent under 64 MiB, so the client stopped reading near the bound.
    EXPECT_LT(server.BodyBytesSent(), 64u << 20);
    EXPECT_EQ(server.CountOf("/huge"), 2u);  // one attempt each: another would bring the same
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

}  // namespace
