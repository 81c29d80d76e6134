// A small forward HTTP proxy on 127.0.0.1 for tests: it takes absolute-form requests
// ("GET http://127.0.0.1:port/path HTTP/1.1") and CONNECT tunnels, forwards them to loopback
// targets only, and remembers what passed through.
#pragma once

#include <atomic>
#include <map>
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
  // Requests for 127.0.0.1:from_port go to 127.0.0.1:to_port instead: a target that refuses
  // direct connections can still be reached through the proxy.
  void MapPort(int from_port, int to_port);
  // The request lines that arrived, e.g. "GET http://127.0.0.1:4000/x HTTP/1.1".
  std::vector<std::string> RequestLines() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int TargetPort(const std::string& authority) const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> lines_;
  std::map<int, int> port_map_;
};

}  // namespace testing_support
