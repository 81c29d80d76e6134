#include "tests/support/http/test_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace testing_support {
namespace {

// Header names are compared case-insensitively; the unsigned char cast keeps tolower defined for
// bytes above 127.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

// HasHeader tells a missing header from one with an empty value, which Header cannot.
bool ReceivedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// Returns the first match in the container's order, or an empty string when there is none.
std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return {};
}

// The pointer is into `parts` and lives only as long as this request object.
const ReceivedPart* ReceivedRequest::Part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// What a route answers with: bytes in memory or a file, read in pieces.
struct TestServer::Body {
  // Filler bodies use only size; byte bodies use bytes when file is empty; file bodies read size
  // bytes starting at base.
  std::string bytes;
  std::filesystem::path file;
  std::uint64_t base = 0;  // where the body starts in the file
  std::uint64_t size = 0;
  bool filler = false;  // `size` bytes 'x', made as they are read

  static std::shared_ptr<const Body> FromBytes(std::string b) {
    auto body = std::make_shared<Body>();
    body->size = b.size();
    body->bytes = std::move(b);
    return body;
  }
  static std::shared_ptr<const Body> Filler(std::uint64_t size) {
    auto body = std::make_shared<Body>();
    body->size = size;
    body->filler = true;
    return body;
  }
  // Filler: offset past the end gives 0 bytes, so size 10, offset 8, len 16384 gives "xx". File:
  // opened for each read and read with pread at base + offset; a short read shrinks `out`, and
  // nothing read or an open failure returns false.
  bool Read(std::uint64_t offset, std::size_t len, std::string& out) const {
    if (filler) {
      out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(len, size - std::min(size, offset))), 'x');
      return true;
    }
    if (file.empty()) {
      out.assign(bytes, offset, len);
      return true;
    }
    out.resize(len);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(base + offset));
    ::close(fd);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  }
};

struct TestServer::Route {
  // A route has either a body (with content type and extra headers) or a handler; Dispatch checks
  // the handler first.
  std::shared_ptr<const Body> body;  // served bytes or file
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Handler handler;  // or a handler
};

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

// The certificate is issued for tls.names by the given CA, which must outlive the constructor
// call.
TestServer::TestServer(Tls tls) : https_(true) {
  if (tls.ca == nullptr) throw std::invalid_argument("TestServer: TLS needs a CA");
  IssuedCert issued = tls.ca->Issue(tls.names);
  // The server context takes its own references to the certificate and key.
  server_ = std::make_unique<httplib::SSLServer>(issued.cert.get(), issued.key.get());
  if (!static_cast<httplib::SSLServer*>(server_.get())->is_valid()) {
    throw std::runtime_error("TestServer: TLS set-up failed");
  }
  Start();
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  // Each request waiting in a stall or rate sleep holds one of these 32 worker threads.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5);
  server_->set_write_timeout(5);
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  // The library listens with a backlog of 5: when more connections arrive at once (a
  // downloader's slices on a loaded machine), the kernel drops the rest and the clients retry a
  // second later, which would show as a stall in the test.
  int listening = -1;
  // Called while bind_to_any_port binds, which is how the listening fd is learned for the second
  // listen below.
  server_->set_socket_options([&listening](int fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = fd;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Calling listen again on the bound socket raises its backlog to 512.
  if (port_ <= 0 || listening < 0 || ::listen(listening, 512) != 0) {
    throw std::runtime_error("TestServer: cannot bind 127.0.0.1");
  }
  // The socket already listens: connections queue until the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until the loop runs, stop() would not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Repeat calls are harmless: once stopping_ is set and the thread joined, it returns at once.
void TestServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // Woken before server_->stop, so stalled and rate-limited providers return false and free their
  // worker threads for shutdown.
  wake_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::Url(std::string_view path) const {
  std::string url = https_ ? "https://127.0.0.1:" : "http://127.0.0.1:";
  url += std::to_string(port_);
  url += path;
  return url;
}

// Registers the same route for GET and HEAD, replacing any earlier route for those methods on this
// path.
void TestServer::ServeBytes(const std::string& path, std::string bytes, std::string content_type,
                            std::vector<std::pair<std::string, std::string>> headers) {
  auto route = std::make_shared<Route>();
  route->body = Body::FromBytes(std::move(bytes));
  route->content_type = std::move(content_type);
  route->headers = std::move(headers);
  std::lock_guard lock(mutex_);
  routes_[path]["GET"] = route;
  routes_[path]["HEAD"] = route;
}

void TestServer::ServeFile(const std::string& path, const std::filesystem::path& file, std::string content_type) {
  auto body = std::make_shared<Body>();
  body->file = file;
  // The size is read now; std::filesystem::file_size throws if the file is missing.
  body->size = std::filesystem::file_size(file);
  auto route = std::make_shared<Route>();
  route->body = body;
  route->content_type = std::move(content_type);
  std::lock_guard lock(mutex_);
  routes_[path]["GET"] = route;
  routes_[path]["HEAD"] = route;
}

void TestServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  auto route = std::make_shared<Route>();
  route->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  // Exact method only; "*" serves as a fallback for any method without its own route.
  routes_[path][method] = route;
}

void TestServer::Redirect(const std::string& path, const std::string& location, int status) {
  auto route = std::make_shared<Route>();
  // Answers any method on the path with `status`, a Location header and the body "moved".
  route->handler = [location, status](const ReceivedRequest&) {
    return Reply{status, "moved", "text/plain", {{"Location", location}}};
  };
  std::lock_guard lock(mutex_);
  routes_[path]["*"] = route;
}

void TestServer::SetFault(const std::string& path, Fault fault) { SetFaults(path, {fault}); }

void TestServer::SetFaults(const std::string& path, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  // An empty list removes every fault for the path.
  if (faults.empty()) faults_.erase(path);
  else faults_[path] = std::move(faults);
}

void TestServer::ClearFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  faults_.erase(path);
}

std::vector<ReceivedRequest> TestServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ReceivedRequest> TestServer::Received(std::string_view path) const {
  std::vector<ReceivedRequest> out;
  for (auto& r : Received()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

int TestServer::StallsInProgress() const {
  std::lock_guard lock(mutex_);
  return stalls_in_progress_;
}

void TestServer::ReleaseStalls() {
  {
    std::lock_guard lock(mutex_);
    ++release_epoch_;
  }
  wake_.notify_all();
}

TestServer::TakenFault TestServer::TakeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The release epoch is read at request time, so a ReleaseStalls called before this request
  // reaches its stall point already releases it.
  TakenFault taken{.fault = Fault{}, .release_epoch = release_epoch_};
  auto it = faults_.find(path);
  if (it == faults_.end()) return taken;
  Fault& front = it->second.front();
  // skip lets that many requests pass without a fault; times counts faulted uses, and 0 keeps the
  // fault forever. {skip=1, times=2}: request 1 is clean, requests 2 and 3 are faulted, and then
  // the next fault in the list applies.
  if (front.skip > 0) {
    --front.skip;
    return taken;
  }
  taken.fault = front;
  if (front.times > 0 && --front.times == 0) {
    it->second.erase(it->second.begin());
    if (it->second.empty()) faults_.erase(it);
  }
  return taken;
}

// Waits span (0: until the server stops or stalls are released after release_epoch); false when
// the server stops.
bool TestServer::WaitStall(std::chrono::milliseconds span, std::uint64_t release_epoch) {
  std::unique_lock lock(mutex_);
  auto done = [&] { return stopping_ || release_epoch_ != release_epoch; };
  // stalls_in_progress_ lets a test poll StallsInProgress to know a response has reached its
  // stall.
  ++stalls_in_progress_;
  // A span of 0 waits with no limit; otherwise a time-out also ends the wait and returns true.
  if (span.count() == 0) wake_.wait(lock, done);
  else wake_.wait_for(lock, span, done);
  --stalls_in_progress_;
  return !stopping_;
}

void TestServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  ReceivedRequest got;
  got.method = req.method;
  got.path = req.path;
  got.target = req.target;
  got.remote_port = req.remote_port;
  for (const auto& [k, v] : req.headers) got.headers.emplace(k, v);
  got.body = req.body;
  for (const auto& [name, f] : req.files) got.parts.push_back({f.name, f.filename, f.content_type, f.content});

  std::shared_ptr<Route> route;
  {
    std::lock_guard lock(mutex_);
    // Every request is recorded before routing, including ones answered with a fault or a 404.
    received_.push_back(got);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) {
      auto m = it->second.find(req.method);
      // A route registered with "*" (Redirect) answers methods that have no exact route.
      if (m == it->second.end()) m = it->second.find("*");
      if (m != it->second.end()) route = m->second;
    }
  }
  // Ranges are answered here (or ignored by a fault), never by the library on top of that.
  auto ranges = std::move(const_cast<httplib::Request&>(req).ranges);
  const_cast<httplib::Request&>(req).ranges.clear();

  const TakenFault taken = TakeFault(req.path);
  const Fault& fault = taken.fault;
  // A status fault wins over any route; SendBody still gets the fault, so cut, stall and rate
  // apply to its "fault" body too.
  if (fault.status != 0) {
    SendBody(req, res, Body::FromBytes("fault"), fault.status, "text/plain", taken);
    return;
  }
  if (!route) {
    SendBody(req, res, Body::FromBytes("not found"), 404, "text/plain", taken);
    return;
  }
  // Handler replies get no range handling; a chunked reply sends filler_bytes of 'x' and ignores
  // reply.body.
  if (route->handler) {
    Reply reply = route->handler(got);
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    if (reply.chunked) {
      SendChunked(res, Body::Filler(reply.filler_bytes), reply.status, reply.content_type);
      return;
    }
    SendBody(req, res, reply.filler_bytes > 0 ? Body::Filler(reply.filler_bytes) : Body::FromBytes(std::move(reply.body)),
             reply.status, reply.content_type, taken);
    return;
  }

  for (const auto& [k, v] : route->headers) res.set_header(k.c_str(), v);
  res.set_header("Accept-Ranges", "bytes");
  const std::uint64_t size = route->body->size;
  // Only a single range is honoured; several ranges, or a fault with ignore_range, get the whole
  // body with 200.
  if (ranges.size() == 1 && !fault.ignore_range) {
    auto [first, last] = ranges.front();
    std::uint64_t begin, end;  // [begin, end)
    if (first < 0) {  // suffix: the last `last` bytes
      begin = size - std::min<std::uint64_t>(size, static_cast<std::uint64_t>(last));
      end = size;
    } else {
      begin = static_cast<std::uint64_t>(first);
      end = last < 0 ? size : std::min<std::uint64_t>(size, static_cast<std::uint64_t>(last) + 1);
    }
    if (begin >= size || begin >= end) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      SendBody(req, res, Body::FromBytes(""), 416, "text/plain", taken);
      return;
    }
    res.set_header("Content-Range",
                   "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" + std::to_string(size));
    // The copy keeps the route's body intact; byte bodies are cut, file bodies move their base.
    auto slice = std::make_shared<Body>(*route->body);
    if (slice->file.empty()) slice->bytes = slice->bytes.substr(begin, end - begin);
    else slice->base += begin;
    slice->size = end - begin;
    SendBody(req, res, slice, 206, route->content_type, taken);
    return;
  }
  SendBody(req, res, route->body, 200, route->content_type, taken);
}

void TestServer::SendBody(const httplib::Request&, httplib::Response& res, std::shared_ptr<const Body> body,
                          int status, const std::string& content_type, const TakenFault& taken) {
  const Fault& fault = taken.fault;
  const std::uint64_t release_epoch = taken.release_epoch;
  res.status = status;
  // An empty body gets an explicit zero Content-Length and no content provider.
  if (body->size == 0) {
    res.set_header("Content-Length", "0");
    return;
  }
  struct Progress {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool stalled = false;
  };
  // Shared by every call of the provider for this response, so the start time holds for the rate
  // and the stall happens only once.
  auto progress = std::make_shared<Progress>();
  res.set_content_provider(
      static_cast<std::size_t>(body->size), content_type,
      [this, body, fault, release_epoch, progress](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Returning false makes the library drop the connection, so the client gets exactly
        // cut_after body bytes.
        if (fault.cut_after && offset >= *fault.cut_after) return false;
        if (fault.stall_after && offset >= *fault.stall_after && !progress->stalled) {
          progress->stalled = true;
          if (!WaitStall(fault.stall_for, release_epoch)) return false;
        }
        // Pieces never cross the cut or stall point: with stall_after 1000 and offset 0, n is
        // 1000, and the next call, at offset 1000, stalls.
        std::size_t n = std::min(length, kChunk);
        if (fault.cut_after) n = std::min<std::size_t>(n, *fault.cut_after - offset);
        if (fault.stall_after && offset < *fault.stall_after) n = std::min<std::size_t>(n, *fault.stall_after - offset);
        if (fault.bytes_per_second > 0) {
          // Pieces are at most one tenth of the rate (at least 1 byte). At 1000 bytes/s, n is at
          // most 100, and offset 500 is due 0.5 s after start.
          n = std::min<std::size_t>(n, std::max<std::uint64_t>(1, fault.bytes_per_second / 10));
          // Sleep until sending offset bytes fits the rate; a stop ends the wait.
          auto due = progress->start + std::chrono::microseconds(offset * 1000000 / fault.bytes_per_second);
          auto now = std::chrono::steady_clock::now();
          if (due > now) {
            std::unique_lock lock(mutex_);
            // wait_until returns the predicate's value, so true means the server is stopping.
            if (wake_.wait_until(lock, due, [&] { return stopping_; })) return false;
          }
        }
        std::string chunk;
        // A failed or empty read ends the response instead of looping on the same offset.
        if (!body->Read(offset, n, chunk) || chunk.empty()) return false;
        if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) return false;
        body_bytes_sent_ += chunk.size();
        return true;
      });
}

}  // namespace testing_support

namespace testing_support {

// The body goes out in pieces of at most kChunk bytes with no Content-Length; sink.done is called
// when the offset reaches the size. Faults and ranges do not apply here.
void TestServer::SendChunked(httplib::Response& res, std::shared_ptr<const Body> body, int status,
                             const std::string& content_type) {
  res.status = status;
  res.set_chunked_content_provider(content_type, [this, body](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size) {
      sink.done();
      return true;
    }
    std::string chunk;
    if (!body->Read(offset, kChunk, chunk) || chunk.empty()) return false;
    if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) return false;
    body_bytes_sent_ += chunk.size();
    return true;
  });
}

}  // namespace testing_support
