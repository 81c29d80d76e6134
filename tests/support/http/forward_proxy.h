// A small forward HTTP proxy on 127.0.0.1 for tests: it takes absolute-form requests
// ("GET http://127.0.0.1:port/path HTTP/1.1") and CONNECT tunnels, forwards them to loopback
// targets only, and remembers what passed through.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ForwardProxy {
 public:
  ForwardProxy();   // listens on an ephemeral port
  ~ForwardProxy();  // stops and joins every connection
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines that arrived, e.g. "GET http://127.0.0.1:4000/x HTTP/1.1".
  std::vector<std::string> RequestLines() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
