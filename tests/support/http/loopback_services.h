// The maker's services on 127.0.0.1 for a test: an HTTPS test server that the HTTP clients
// trust (its CA as KESTRIM_CA_BUNDLE) and that stands as the production service host
// (KESTRIM_API_HOST), while the test-environment host refuses every connection; both clients
// without a proxy and with short transfer limits, restored when it goes. Main thread of a test.
#pragma once

#include <string>

#include "tests/support/http/test_ca.h"
#include "tests/support/http/test_server.h"

namespace testing_support {

// "127.0.0.1:<port>"
std::string LoopbackHostport(int port);

class LoopbackServices {
 public:
  LoopbackServices();
  ~LoopbackServices();
  LoopbackServices(const LoopbackServices&) = delete;
  LoopbackServices& operator=(const LoopbackServices&) = delete;

  TestServer& server() { return server_; }

 private:
  TestCa ca_;
  TestServer server_{TestServer::Tls{&ca_}};
};

}  // namespace testing_support
