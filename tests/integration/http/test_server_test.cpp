// The test servers themselves: routes, ranges, scripted faults, TLS with a test CA, the proxy.
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/http/forward_proxy.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"

namespace testing_support {
namespace {

// Traces one ten-byte body through a full request, a closed range, an open-ended range and an
// out-of-range request, then checks the request log the server kept for the path.
TEST(TestServer, ServesBytesRangesAndRecordsRequests) {
  TestServer server;
  server.ServeBytes("/data", "0123456789");
  httplib::Client client("127.0.0.1", server.port());

  // The query string does not stop the "/data" route from matching, and the log keeps the full
  // target with the query, as the first recorded entry shows.
  auto whole = client.Get("/data?x=1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");

  // "bytes=3-5" includes both ends, so offsets 3, 4 and 5 of "0123456789" give "345", and
  // Content-Range puts the total length 10 after the slash.
  auto part = client.Get("/data", {{"Range", "bytes=3-5"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "345");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3-5/10");

  auto tail = client.Get("/data", {{"Range", "bytes=7-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body, "789");

  // A start offset of 20 lies past the ten-byte body, so the server answers 416 rather than an
  // empty or shortened part.
  auto past = client.Get("/data", {{"Range", "bytes=20-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);

  // All four requests are logged in arrival order, the 416 one included. Looking up "range" in
  // lower case finds the "Range" header that was sent, so header names match whatever their case.
  auto got = server.Received("/data");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].target, "/data?x=1");
  EXPECT_EQ(got[1].Header("range"), "bytes=3-5");
}

TEST(TestServer, ScriptedFaults) {
  TestServer server;
  server.ServeBytes("/data", std::string(100000, 'x'));

  // times = 1 limits the scripted status to one request, and the next request gets the normal
  // reply.
  server.SetFault("/data", {.status = 503, .times = 1});
  httplib::Client client("127.0.0.1", server.port());
  auto r = client.Get("/data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  r = client.Get("/data");  // the fault was for one request only
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 100000u);

  // With cut_after the connection ends after 1000 of the 100000 body bytes. The client reports a
  // failed result, yet its content receiver has already collected exactly those 1000 bytes.
  server.SetFault("/data", {.cut_after = 1000});
  std::string received;
  auto cut = client.Get("/data", [&](const char* d, size_t n) {
    received.append(d, n);
    return true;
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(received.size(), 1000u);

  // ignore_range makes the server answer a ranged request with status 200 and the whole body.
  // ClearFault then returns the path to normal for the requests that follow.
  server.SetFault("/data", {.ignore_range = true});
  r = client.Get("/data", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 100000u);
  server.ClearFault("/data");

  // httplib's client does not follow redirects by default, so the 301 and its Location header are
  // seen directly.
  server.Redirect("/old", server.Url("/data"), 301);
  r = client.Get("/old");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->get_header_value("Location"), server.Url("/data"));
}

TEST(TestServer, StallEndsWhenReleasedAndThrottleSlowsDown) {
  TestServer server;
  server.ServeBytes("/slow", std::string(2000, 's'));
  // The response pauses after 500 of its 2000 bytes until ReleaseStalls is called. The helper
  // thread polls StallsInProgress so that it releases only once the pause has begun.
  server.SetFault("/slow", {.stall_after = 500});
  std::thread release([&] {
    while (server.StallsInProgress() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.ReleaseStalls();
  });
  httplib::Client client("127.0.0.1", server.port());
  auto r = client.Get("/slow");
  release.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 2000u);

  // A release that comes after the response took its fault but before it reached the stall
  // (here from the handler) ends that stall as well.
  server.Handle("GET", "/late", [&](const ReceivedRequest&) {
    // This release runs inside the handler, before the body reaches its 500-byte stall, yet the
    // request below still completes.
    server.ReleaseStalls();
    return Reply{200, std::string(2000, 'l')};
  });
  server.SetFault("/late", {.stall_after = 500});
  client.set_read_timeout(std::chrono::seconds(30));  // a missed release ends only here
  r = client.Get("/late");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 2000u);

  // At 4000 bytes per second the 2000-byte body needs about 500 ms. The check asks for at least
  // 300 ms, which leaves room for timing slack.
  server.SetFault("/slow", {.bytes_per_second = 4000});
  auto start = std::chrono::steady_clock::now();
  r = client.Get("/slow");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 2000u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(TestServer, HandlersSeeBodiesAndMultipartParts) {
  TestServer server;
  server.Handle("POST", "/api", [](const ReceivedRequest& req) { return Reply{201, "got " + req.body}; });
  httplib::Client client("127.0.0.1", server.port());
  auto r = client.Post("/api", "{\"a\":1}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got {\"a\":1}");

  // Each item gives name, content, filename and content type. Only the second item has a filename,
  // so Part("file") reports "data" as its filename and "bytes" as its content.
  httplib::MultipartFormDataItems items = {{"field", "value", "", ""}, {"file", "bytes", "data", "application/octet-stream"}};
  r = client.Post("/api", items);
  ASSERT_TRUE(r);
  auto got = server.Received("/api");
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got[1].Part("file"), nullptr);
  EXPECT_EQ(got[1].Part("file")->filename, "data");
  EXPECT_EQ(got[1].Part("file")->content, "bytes");
  EXPECT_EQ(got[1].Part("field")->content, "value");
}

TEST(TestServer, HttpsWithATestCa) {
  TestCa ca;
  // The server's certificate is issued by ca. Writing ca's PEM into the test's sandbox gives the
  // client a path to a trust bundle.
  TestServer server(TestServer::Tls{&ca});
  server.ServeBytes("/secure", "hello");
  auto bundle = ca.WritePem(SandboxRootOfTest() / "ca.pem");

  httplib::SSLClient trusting("127.0.0.1", server.port());
  trusting.set_ca_cert_path(bundle.c_str());
  trusting.enable_server_certificate_verification(true);
  auto r = trusting.Get("/secure");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(server.Url("/secure").rfind("https://127.0.0.1:", 0), 0u);

  // The second CA did not issue the server's certificate, so verification against its bundle fails
  // and Get returns no result.
  TestCa other("Other CA");
  auto other_bundle = other.WritePem(SandboxRootOfTest() / "other.pem");
  httplib::SSLClient refusing("127.0.0.1", server.port());
  refusing.set_ca_cert_path(other_bundle.c_str());
  refusing.enable_server_certificate_verification(true);
  EXPECT_FALSE(refusing.Get("/secure"));
}

TEST(ForwardProxy, ForwardsAbsoluteRequestsToLoopback) {
  TestServer server;
  server.ServeBytes("/via", "proxied");
  ForwardProxy proxy;
  httplib::Client client("127.0.0.1", server.port());
  // With a proxy set, the request line carries the absolute URL. The proxy records that line and
  // forwards the request to the loopback server.
  client.set_proxy("127.0.0.1", proxy.port());
  auto r = client.Get("/via");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "proxied");
  auto lines = proxy.RequestLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GET " + server.Url("/via") + " HTTP/1.1");
}

}  // namespace
}  // namespace testing_support
