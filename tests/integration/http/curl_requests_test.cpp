// The libcurl requests against real servers on 127.0.0.1: results, monitor events, TLS checks,
// time-outs and cancellation.
#include "base/http/curl_requests.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "base/http/http_setup.h"
#include "tests/support/child_memory.h"
#include "tests/support/events/event_recorder.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

using base::HttpResponse;
using testing_support::Fault;
using testing_support::EventRecorder;
using testing_support::ReceivedRequest;
using testing_support::Reply;
using testing_support::SandboxRootOfTest;
using testing_support::TestCa;
using testing_support::TestServer;

// kBound is passed to each CurlDownloadToFile call. 1 << 20 is 1048576 bytes, which is above the
// 200000-byte body, the largest served whole here, so only the test that passes 4 << 20 on purpose
// can reach a bound.
constexpr std::uint64_t kBound = 1 << 20;  // larger than any body served here

using testing_support::ReadText;

// Each test gets a fresh EventRecorder and a fresh loopback TestServer that already has two POST
// routes. Tests add their own routes, redirects and faults on top of these.
class CurlRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty user proxy makes every request go straight to the loopback server, whatever an
    // earlier test set.
    base::SetUserProxy({});
    // Generous, so that a loaded machine or a sanitizer build does not trip them; the tests of
    // the time-outs themselves shorten them.
    base::OverrideTransferLimits(base::TransferLimits{std::chrono::seconds(10), std::chrono::seconds(10)});
    // /api answers with "echo:" followed by the request body, so a test can see the body arrived
    // unchanged: "{\"k\":1}" comes back as "echo:{\"k\":1}".
    server_.Handle("POST", "/api", [](const ReceivedRequest& r) { return Reply{200, "echo:" + r.body}; });
    // /missing always answers 404, which gives a reply that is an HTTP failure but not a transport
    // error.
    server_.Handle("POST", "/missing", [](const ReceivedRequest&) { return Reply{404, "no such service"}; });
  }
  // Passing nullopt puts back the default limits, so a test that shortened them does not affect
  // the next one.
  void TearDown() override { base::OverrideTransferLimits(std::nullopt); }

  // Events are read back by name through events("cgi_monitor"), or all of them through events().
  EventRecorder sink_;
  TestServer server_;
};

// Two POSTs give two cgi_monitor events, and their count fields read "1" and "2" in the order the
// requests were made.
TEST_F(CurlRequests, SuccessfulPostGivesTheSummaryEventCountedFromOne) {
  HttpResponse r = base::CurlPost(server_.Url("/api"), nullptr, "{\"k\":1}");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "echo:{\"k\":1}");
  // rfind with position 0 can only match at the start, so this checks that the header text begins
  // with the status line.
  EXPECT_EQ(r.header.rfind("HTTP/1.1 200", 0), 0u);
  base::CurlPost(server_.Url("/api"), nullptr, "again");

  auto events = sink_.events("cgi_monitor");
  ASSERT_EQ(events.size(), 2u);
  const auto& p = events[0].params;
  // A success carries exactly six params, the five checked below plus count. None of the detail
  // fields seen in the 404 case appear here.
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(p.at("cgi_request_url"), server_.Url("/api"));
  EXPECT_EQ(p.at("cgi_request_method"), "Post");
  EXPECT_EQ(p.at("cgi_request_result"), "0");
  EXPECT_EQ(p.at("type"), "1");
  EXPECT_EQ(p.at("count"), "1");
  EXPECT_FALSE(p.at("cgi_request_comsume").empty());
  EXPECT_EQ(events[1].params.at("count"), "2");
}

// A 404 keeps error_code at 0, yet the event marks result "-1". It then adds the request body, the
// HTTP and error codes, and the server's reply body and header.
TEST_F(CurlRequests, NotFoundGivesTheDetailEvent) {
  HttpResponse r = base::CurlPost(server_.Url("/missing"), nullptr, "{\"q\":2}");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, 0);
  auto events = sink_.events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  const auto& p = events[0].params;
  EXPECT_EQ(p.at("cgi_request_result"), "-1");
  EXPECT_EQ(p.at("cgi_request_body"), "{\"q\":2}");
  EXPECT_EQ(p.at("cgi_request_http_code"), "404");
  EXPECT_EQ(p.at("cgi_request_error_code"), "0");
  EXPECT_EQ(p.at("cgi_request_response_body"), "no such service");
  EXPECT_NE(p.at("cgi_request_response_header").find("404"), std::string::npos);
}

TEST_F(CurlRequests, RefusedConnectionGivesHttpZeroAndAnError) {
  // UnusedLoopbackPort gives a port with no listener, so the connection is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort()) + "/api";
  HttpResponse r = base::CurlPost(url, nullptr, "x");
  // With no reply, http_code stays 0. The event's error code is "7", the numeric value of
  // CURLE_COULDNT_CONNECT.
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(r.error_code, CURLE_COULDNT_CONNECT);
  auto events = sink_.events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_error_code"), "7");
}

TEST_F(CurlRequests, BusinessPostCarriesItsHeadersAndNoContentType) {
  HttpResponse r = base::CurlPostWithBusinessId(server_.Url("/api"), "{\"a\":\"b\"}");
  EXPECT_EQ(r.http_code, 200);
  auto got = server_.Received("/api");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Rud-Access-Businessid"), "pc_rjf");
  // "9" is the byte length of {"a":"b"}. The request must carry no Content-Type header at all, not
  // even an empty one.
  EXPECT_EQ(got[0].Header("Content-Length"), "9");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_EQ(got[0].body, "{\"a\":\"b\"}");
}

TEST_F(CurlRequests, PostFollowsRedirects) {
  // A 307 keeps the method and body, so the echo of "body" proves the POST was replayed at /api.
  server_.Redirect("/moved", server_.Url("/api"), 307);
  HttpResponse r = base::CurlPost(server_.Url("/moved"), nullptr, "body");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "echo:body");
  // Both header blocks, one after the other.
  EXPECT_EQ(r.header.rfind("HTTP/1.1 307", 0), 0u);
  // This uses find rather than a prefix check because the 200 block comes after the 307 block.
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(CurlRequests, DownloadWritesTheFileAndDoesNotFollowRedirects) {
  server_.ServeBytes("/file.bin", std::string(100000, 'z'));
  server_.Redirect("/old.bin", server_.Url("/file.bin"), 302);
  const auto target = SandboxRootOfTest() / "file.bin";

  // A download puts its bytes in the file, and r.body stays empty.
  HttpResponse r = base::CurlDownloadToFile(server_.Url("/file.bin"), target, kBound);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(ReadText(target), std::string(100000, 'z'));

  // A 302 is not followed: the redirect's own body "moved" replaces the file, and the event still
  // counts it as result "0".
  r = base::CurlDownloadToFile(server_.Url("/old.bin"), target, kBound);
  EXPECT_EQ(r.http_code, 302);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(ReadText(target), "moved");
  auto events = sink_.events("cgi_monitor");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[1].params.at("cgi_request_result"), "0");
}

TEST_F(CurlRequests, DownloadTargetThatCannotBeOpenedGivesErrnoAndNoEvent) {
  server_.ServeBytes("/file.bin", "data");
  // The target is opened before any request is made. A missing folder returns its errno, ENOENT,
  // with http_code 0, no event, and no hit on the server.
  HttpResponse r = base::CurlDownloadToFile(server_.Url("/file.bin"), SandboxRootOfTest() / "no/such/dir/f", kBound);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(server_.CountOf("/file.bin"), 0u);

  // A link planted at the target is not followed.
  const auto victim = SandboxRootOfTest() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, SandboxRootOfTest() / "link");
  // Opening through the symlink fails with ELOOP instead of writing to the file it points to, so
  // "victim" keeps its content.
  r = base::CurlDownloadToFile(server_.Url("/file.bin"), SandboxRootOfTest() / "link", kBound);
  EXPECT_EQ(r.error_code, ELOOP);
  EXPECT_EQ(ReadText(victim), "keep");
}

TEST_F(CurlRequests, DownloadThatCannotWriteFails) {
  server_.ServeBytes("/big.bin", std::string(200000, 'b'));
  // Without ignoring SIGXFSZ, a write past RLIMIT_FSIZE would end the process. Ignored, the write
  // fails with an error that the request reports.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // The soft limit is lowered to 50000 bytes and the hard limit kept, so the 200000-byte body
  // cannot be written whole. The saved limits are restored right after the call, before any check
  // can return early.
  rlimit limit{50000, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  HttpResponse r = base::CurlDownloadToFile(server_.Url("/big.bin"), SandboxRootOfTest() / "big.bin", kBound);
  setrlimit(RLIMIT_FSIZE, &saved);
  // The failed write gives CURLE_WRITE_ERROR, while http_code keeps the 200 already received.
  EXPECT_EQ(r.error_code, CURLE_WRITE_ERROR);
  EXPECT_EQ(r.http_code, 200);
  ASSERT_EQ(sink_.events("cgi_monitor").size(), 1u);
  EXPECT_EQ(sink_.events("cgi_monitor")[0].params.at("cgi_request_result"), "-1");
}

TEST_F(CurlRequests, UploadSendsThreePartsAndPrintsNothing) {
  // The marker text must not reach stdout, and r.body must stay empty: an upload's reply is
  // neither printed nor returned.
  server_.Handle("POST", "/upload", [](const ReceivedRequest&) { return Reply{200, "REPLY-MUST-NOT-BE-PRINTED"}; });
  const auto file = SandboxRootOfTest() / "diag.7z";
  // The content holds an embedded NUL, so the length 10 is given explicitly; without it the string
  // would end after "7z".
  std::ofstream(file, std::ios::binary) << std::string("7z\0\x01payload", 10);

  ::testing::internal::CaptureStdout();
  HttpResponse r = base::CurlUploadFile(server_.Url("/upload?remote_path=x"), file);
  // stdout is flushed before the capture is read, so any buffered output from the request is
  // caught.
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("REPLY"), std::string::npos);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.body.empty());

  auto got = server_.Received("/upload");
  ASSERT_EQ(got.size(), 1u);
  // There are three form parts. Two are named with a trailing colon and carry header-like values,
  // and "file" carries filename "data" and the raw bytes, NUL included.
  ASSERT_EQ(got[0].parts.size(), 3u);
  ASSERT_NE(got[0].Part("cache-control:"), nullptr);
  EXPECT_EQ(got[0].Part("cache-control:")->content, "no-cache");
  ASSERT_NE(got[0].Part("content-type:"), nullptr);
  EXPECT_EQ(got[0].Part("content-type:")->content, "multipart/form-data");
  ASSERT_NE(got[0].Part("file"), nullptr);
  EXPECT_EQ(got[0].Part("file")->filename, "data");
  EXPECT_EQ(got[0].Part("file")->content, std::string("7z\0\x01payload", 10));

  // A file that cannot be read goes as an empty part.
  r = base::CurlUploadFile(server_.Url("/upload"), SandboxRootOfTest() / "missing.7z");
  got = server_.Received("/upload");
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[1].Part("file"), nullptr);
  EXPECT_TRUE(got[1].Part("file")->content.empty());
}

TEST_F(CurlRequests, FailedUploadEventCarriesACappedBody) {
  server_.Handle("POST", "/upload", [](const ReceivedRequest&) { return Reply{500, std::string(50000, 'e')}; });
  const auto file = SandboxRootOfTest() / "big.bin";
  // 1 << 20 bytes are uploaded and a 500 comes back. The event's body field must stay under 5000
  // bytes and name the full size, 1048576.
  std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'b');
  HttpResponse r = base::CurlUploadFile(server_.Url("/upload"), file);
  EXPECT_EQ(r.http_code, 500);
  auto events = sink_.events("cgi_monitor");
  ASSERT_EQ(events.size(), 1u);
  const std::string& body = events[0].params.at("cgi_request_body");
  EXPECT_LT(body.size(), 5000u);
  EXPECT_NE(body.find("[truncated, 1048576 bytes]"), std::string::npos);
}

TEST_F(CurlRequests, OnlyHttpAndHttps) {
  // A file: URL is refused with CURLE_UNSUPPORTED_PROTOCOL, and nothing is read into the body.
  HttpResponse r = base::CurlPost("file:///etc/passwd", nullptr, "");
  EXPECT_EQ(r.error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(CurlRequests, StalledTransferIsGivenUp) {
  server_.ServeBytes("/stall.bin", std::string(10000, 's'));
  // The path is set to stall after 100 bytes of the 10000-byte body.
  server_.SetFault("/stall.bin", {.stall_after = 100});
  // Only the second limit is shortened, to 300 ms. The transfer ends with CURLE_OPERATION_TIMEDOUT
  // long before 10 s, and http_code keeps the 200 already received.
  base::OverrideTransferLimits(base::TransferLimits{std::chrono::seconds(10), std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = base::CurlDownloadToFile(server_.Url("/stall.bin"), SandboxRootOfTest() / "stall.bin", kBound);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(CurlRequests, ConnectTimeOut) {
  // Only the first limit is shortened here, to 300 ms. The request to the StalledListener's port
  // ends with CURLE_OPERATION_TIMEDOUT and http_code 0, so no reply was read.
  base::OverrideTransferLimits(base::TransferLimits{std::chrono::milliseconds(300), std::chrono::seconds(5)});
  testing_support::StalledListener listener;
  HttpResponse r = base::CurlPost("http://127.0.0.1:" + std::to_string(listener.port()) + "/", nullptr, "x");
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.http_code, 0);
}

TEST_F(CurlRequests, CancelStopsATransfer) {
  // The second limit is raised to 60 s, so only the cancel flag, set by the other thread after 200
  // ms, can end the stalled download within the 10 s checked below.
  base::OverrideTransferLimits(base::TransferLimits{std::chrono::seconds(10), std::chrono::seconds(60)});
  server_.ServeBytes("/stall.bin", std::string(10000, 's'));
  server_.SetFault("/stall.bin", {.stall_after = 100});
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = base::CurlDownloadToFile(server_.Url("/stall.bin"), SandboxRootOfTest() / "c.bin", kBound, &cancel);
  // The thread is joined before the checks, so it has finished writing cancel before the flag goes
  // out of scope.
  canceller.join();
  EXPECT_EQ(r.error_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A reply far beyond the bound (300 MiB, made as it is sent) is never read whole: each kind of
// request fails at the bound, with or without an announced length, and the process grows by
// little more than the bound.
TEST_F(CurlRequests, AReplyBeyondTheBoundEndsTheRequestWithoutReadingIt) {
  // 300ull << 20 is 314572800 bytes. The filler makes it as it is sent, so the server never holds
  // it.
  constexpr std::uint64_t kHuge = 300ull << 20;
  const auto file = SandboxRootOfTest() / "upload.bin";
  std::ofstream(file) << "data";
  // Each case names a request kind, whether the reply is chunked (no announced length), and the
  // call to make.
  struct Case {
    const char* name;
    bool chunked;
    std::function<HttpResponse()> request;
  };
  const Case cases[] = {
      {"post, announced", false, [&] { return base::CurlPostWithBusinessId(server_.Url("/huge"), "{}"); }},
      {"post, chunked", true, [&] { return base::CurlPost(server_.Url("/huge"), nullptr, "{}"); }},
      {"upload reply, chunked", true, [&] { return base::CurlUploadFile(server_.Url("/huge"), file); }},
      {"download, chunked", true,
       [&] { return base::CurlDownloadToFile(server_.Url("/huge"), SandboxRootOfTest() / "huge.bin", 4 << 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the download case's name starts with 'd', and it uses GET; the others POST. The handler
    // for each case replaces the previous /huge route.
    server_.Handle(c.name[0] == 'd' ? "GET" : "POST", "/huge", [&c](const ReceivedRequest&) {
      Reply r;
      r.filler_bytes = kHuge;
      r.chunked = c.chunked;
      return r;
    });
    // The count is taken before each case, so the difference below counts only that case's bytes.
    const std::uint64_t sent_before = server_.BodyBytesSent();
    // The lambda returns 1 only when the request failed with CURLE_FILESIZE_EXCEEDED after a 200
    // and kept no body. That value comes back as run->result, and peak_growth_bytes is set when
    // run->measured is set.
    const auto run = testing_support::MeasureInChild([&]() -> std::int64_t {
      const HttpResponse r = c.request();
      return r.Failed() && r.error_code == CURLE_FILESIZE_EXCEEDED && r.http_code == 200 && r.body.empty();
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, 1);
    if (run->measured) {
      // 64u << 20 is 67108864 bytes, far below 300 MiB, so the reply was not held whole.
      EXPECT_LT(run->peak_growth_bytes, 64u << 20);
    }
    // The server itself sent under 64 MiB of the reply, so the client ended the transfer instead
    // of reading it to the end.
    EXPECT_LT(server_.BodyBytesSent() - sent_before, 64u << 20);
  }
  // The download may leave a partial file; if it does, the file holds no more than its own bound
  // of 4 << 20 bytes.
  if (std::filesystem::exists(SandboxRootOfTest() / "huge.bin")) {
    EXPECT_LE(std::filesystem::file_size(SandboxRootOfTest() / "huge.bin"), 4u << 20);
  }
}

TEST_F(CurlRequests, ABodyUpToTheBoundIsTakenWhole) {
  // A body of exactly kMaxReplyBytes is accepted whole, which shows the bound refuses only replies
  // beyond it.
  server_.Handle("POST", "/full", [](const ReceivedRequest&) { return Reply{200, std::string(base::kMaxReplyBytes, 'f')}; });
  const HttpResponse r = base::CurlPost(server_.Url("/full"), nullptr, "{}");
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.body.size(), base::kMaxReplyBytes);
}

// The requests of a run to one host share a connection; requests on several threads at once each
// get their own.
TEST_F(CurlRequests, RequestsToOneHostReuseTheConnection) {
  // Three business POSTs are made here, and one download follows.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(base::CurlPostWithBusinessId(server_.Url("/api"), "x").http_code, 200);
  server_.ServeBytes("/file.bin", "bytes");
  EXPECT_FALSE(base::CurlDownloadToFile(server_.Url("/file.bin"), SandboxRootOfTest() / "f", kBound).Failed());
  std::set<int> ports;
  for (const auto& r : server_.Received()) ports.insert(r.remote_port);
  EXPECT_EQ(server_.Received().size(), 4u);
  // All four requests arriving from one remote port means they shared one connection.
  EXPECT_EQ(ports.size(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Six threads post five times each, 30 requests in all. Each must get its own echo back, so
  // replies are not mixed up between threads.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const HttpResponse r = base::CurlPost(server_.Url("/api"), nullptr, "t");
        if (!r.Failed() && r.body == "echo:t") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 30);
}

// The TLS fixture writes the test CA to a PEM file and points KESTRIM_CA_BUNDLE at it. TearDown
// unsets the variable before the base TearDown runs.
class CurlTls : public CurlRequests {
 protected:
  void SetUp() override {
    CurlRequests::SetUp();
    // WritePem returns the path it wrote, and its c_str is used while that temporary still lives;
    // the 1 lets setenv replace any earlier value.
    setenv("KESTRIM_CA_BUNDLE", ca_.WritePem(SandboxRootOfTest() / "test-ca.pem").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KESTRIM_CA_BUNDLE");
    CurlRequests::TearDown();
  }
  // Serve gives a TLS server the /api route that answers "secure".
  static void Serve(TestServer& s) {
    s.Handle("POST", "/api", [](const ReceivedRequest&) { return Reply{200, "secure"}; });
  }

  TestCa ca_;
};

TEST_F(CurlTls, TrustedCaIsAcceptedUnknownCaAndWrongHostAreRefused) {
  // The three servers differ only in signer and name: the fixture CA, a stranger CA, and the
  // fixture CA with a certificate for "other.example".
  TestServer trusted(TestServer::Tls{&ca_});
  Serve(trusted);
  HttpResponse r = base::CurlPost(trusted.Url("/api"), nullptr, "x");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "secure");

  TestCa stranger("Stranger CA");
  TestServer unknown(TestServer::Tls{&stranger});
  Serve(unknown);
  r = base::CurlPost(unknown.Url("/api"), nullptr, "x");
  // An unknown signer fails with CURLE_PEER_FAILED_VERIFICATION, and no request reaches the server
  // (CountOf is 0).
  EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(unknown.CountOf("/api"), 0u);

  TestServer wrong_name(TestServer::Tls{&ca_, {"other.example"}});
  Serve(wrong_name);
  // The right CA but the wrong host name fails the same way.
  r = base::CurlPost(wrong_name.Url("/api"), nullptr, "x");
  EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(wrong_name.CountOf("/api"), 0u);
}

// The CA store is made once per bundle file; a bundle written anew under the same name counts.
TEST_F(CurlTls, ABundleWrittenAnewUnderTheSameNameIsTrusted) {
  TestServer first(TestServer::Tls{&ca_});
  Serve(first);
  EXPECT_EQ(base::CurlPost(first.Url("/api"), nullptr, "x").body, "secure");

  TestCa next("Next CA");
  // The bundle is removed and written again at the same path with another CA. The second server,
  // signed by that CA, must be accepted, so the store built for the first file is not reused.
  std::filesystem::remove(SandboxRootOfTest() / "test-ca.pem");
  next.WritePem(SandboxRootOfTest() / "test-ca.pem");
  TestServer second(TestServer::Tls{&next});
  Serve(second);
  const HttpResponse r = base::CurlPost(second.Url("/api"), nullptr, "x");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "secure");
}

TEST_F(CurlTls, OneTlsConnectionServesTheRequestsOfARun) {
  TestServer secure(TestServer::Tls{&ca_});
  Serve(secure);
  EXPECT_EQ(base::CurlPostWithBusinessId(secure.Url("/api"), "x").body, "secure");
  EXPECT_EQ(base::CurlPostWithBusinessId(secure.Url("/api"), "y").body, "secure");
  const auto received = secure.Received("/api");
  ASSERT_EQ(received.size(), 2u);
  // Equal remote ports mean both HTTPS requests went over one connection.
  EXPECT_EQ(received[0].remote_port, received[1].remote_port);
}

TEST_F(CurlTls, NoRedirectFromHttpsToHttp) {
  TestServer secure(TestServer::Tls{&ca_});
  // The HTTPS server redirects with 307 to the plain-HTTP /api. The request must fail, and the
  // HTTP server must see nothing.
  secure.Redirect("/api", server_.Url("/api"), 307);
  HttpResponse r = base::CurlPost(secure.Url("/api"), nullptr, "x");
  EXPECT_NE(r.error_code, 0);
  EXPECT_EQ(server_.CountOf("/api"), 0u);
}

}  // namespace
