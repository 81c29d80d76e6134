// Loopback endpoints for the test servers and peers, and ones that misbehave at the TCP level,
// for connection failures in tests.
#pragma once

namespace testing_support {

// A socket listening on a free 127.0.0.1 port (given in `port`) with `backlog`; throws
// std::runtime_error naming `who` when it cannot.
int ListenOnLoopback(int backlog, int* port, const char* who);

// A 127.0.0.1 port that nothing listens on: connecting is refused.
int UnusedLoopbackPort();

// A listener whose accept queue is full and never drained: a connect to it hangs until the
// client's own connect time-out.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int fillers_[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int port_ = 0;
};

}  // namespace testing_support
