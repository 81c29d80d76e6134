// A loopback TCP server that answers with scripted raw bytes, for replies no HTTP library would
// send: a connection closed before any answer, a body without Content-Length, odd header case.
//
//   RawServer server({"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
//
// Connection i gets script i (the last one repeats); an empty script closes the connection as
// soon as the request head has arrived. After sending, the server closes the connection.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RawServer {
 public:
  explicit RawServer(std::vector<std::string> scripts);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request heads received, one per connection.
  std::vector<std::string> Requests() const;

 private:
  void Loop();

  std::vector<std::string> scripts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace testing_support
