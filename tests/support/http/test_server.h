// An HTTP or HTTPS server on 127.0.0.1 for tests (cpp-httplib), started on an ephemeral port.
//
//   TestServer server;                       // or TestServer(TestServer::Tls{ca})
//   server.ServeBytes("/pkg.7z", bytes);     // GET/HEAD, honours Range unless a fault says not
//   server.Handle("POST", "/api", [](const ReceivedRequest& r) { return Reply{200, "{}"}; });
//   server.SetFault("/pkg.7z", {.cut_after = 1000});
//   ... server.Url("/pkg.7z") ...
//   server.Received("/api")                  // what arrived, in order
//
// Faults apply to every route of the path (served bytes, files and handlers alike) and stay until
// cleared, or for `times` requests (after letting `skip` requests pass); SetFaults queues several,
// each taking over when the one before has run its `times`. Stalls and throttles end at once when
// the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http/test_ca.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testing_support {

struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;                                 // empty for multipart bodies: see parts
  std::vector<ReceivedPart> parts;
  int remote_port = 0;  // tells connections apart

  bool HasHeader(std::string_view name) const;  // ASCII case-insensitive
  std::string Header(std::string_view name) const;
  const ReceivedPart* Part(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // In place of body: this many bytes 'x', made as they are sent (a reply larger than memory),
  // announced by Content-Length or, when chunked, not announced at all.
  std::uint64_t filler_bytes = 0;
  bool chunked = false;
};

struct Fault {
  int status = 0;                            // answer with this status and body "fault" instead
  std::optional<std::uint64_t> cut_after = std::nullopt;    // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after = std::nullopt;  // stop sending after this many body bytes...
  std::chrono::milliseconds stall_for{0};    // ...for this long (0: until the server stops)
  bool ignore_range = false;                 // answer 200 with the whole body to a Range request
  std::uint64_t bytes_per_second = 0;        // throttle each response (so each connection)
  int times = -1;                            // requests it applies to; -1: all
  int skip = 0;                              // requests it lets pass untouched before it applies
};

class TestServer {
 public:
  struct Tls {
    const TestCa* ca;  // issues the server certificate for 127.0.0.1 and localhost
    std::vector<std::string> names = {"IP:127.0.0.1", "localhost"};
  };
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  TestServer();                   // plain HTTP
  explicit TestServer(Tls tls);   // HTTPS
  ~TestServer();                  // stops and joins
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  bool https() const { return https_; }
  // "http://127.0.0.1:<port><path>" (https when the server is).
  std::string Url(std::string_view path) const;

  // GET and HEAD of path give the bytes (Range honoured). Headers may add ETag and the like.
  void ServeBytes(const std::string& path, std::string bytes,
                  std::string content_type = "application/octet-stream",
                  std::vector<std::pair<std::string, std::string>> headers = {});
  void ServeFile(const std::string& path, const std::filesystem::path& file,
                 std::string content_type = "application/octet-stream");
  // Any method; the handler runs on a server thread.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Answers every method of path with status and a Location header.
  void Redirect(const std::string& path, const std::string& location, int status = 302);

  void SetFault(const std::string& path, Fault fault);
  // Applied in turn, e.g. {{.cut_after = N, .times = 1}, {.status = 503}}: one cut, then errors.
  void SetFaults(const std::string& path, std::vector<Fault> faults);
  void ClearFault(const std::string& path);

  std::vector<ReceivedRequest> Received() const;
  std::vector<ReceivedRequest> Received(std::string_view path) const;
  std::size_t CountOf(std::string_view path) const { return Received(path).size(); }

  // Body bytes handed to the connections so far, over every path.
  std::uint64_t BodyBytesSent() const { return body_bytes_sent_.load(); }

  // Responses waiting in a stall right now.
  int StallsInProgress() const;
  // Ends the stalls in progress, and those of responses that have taken their fault but not yet
  // reached the stall (those responses then go on as scripted after the stall).
  void ReleaseStalls();
  void Stop();

 private:
  struct Route;
  struct Body;
  void Start();
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  // A fault as a request took it, with the release count of that moment: a release after the
  // take ends the response's stall, even when the stall itself begins later.
  struct TakenFault {
    Fault fault;
    std::uint64_t release_epoch = 0;
  };
  TakenFault TakeFault(const std::string& path);
  void SendBody(const httplib::Request& req, httplib::Response& res, std::shared_ptr<const Body> body,
                int status, const std::string& content_type, const TakenFault& taken);
  void SendChunked(httplib::Response& res, std::shared_ptr<const Body> body, int status,
                   const std::string& content_type);
  bool WaitStall(std::chrono::milliseconds span, std::uint64_t release_epoch);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t release_epoch_ = 0;
  int stalls_in_progress_ = 0;
  std::map<std::string, std::map<std::string, std::shared_ptr<Route>>> routes_;  // path -> method
  std::map<std::string, std::vector<Fault>> faults_;  // the front one applies
  std::vector<ReceivedRequest> received_;
  std::atomic<std::uint64_t> body_bytes_sent_{0};
};

}  // namespace testing_support
