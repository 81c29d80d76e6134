/*
 * Sets up a test's client environment: no user proxy, 2000 ms transfer limits, the test CA's PEM
 * as KESTRIM_CA_BUNDLE, the TLS test server as KESTRIM_API_HOST, and a port nobody listens on as
 * KESTRIM_API_TEST_HOST. Only the transfer limits are reset on destruction.
 */
#include "tests/support/http/loopback_services.h"

#include <stdlib.h>

#include <chrono>

#include "base/http/http_setup.h"
#include "tests/support/http/loopback.h"
#include "tests/support/sandbox.h"

namespace testing_support {

std::string LoopbackHostport(int port) { return "127.0.0.1:" + std::to_string(port); }

LoopbackServices::LoopbackServices() {
  base::SetUserProxy({});
  base::OverrideTransferLimits(base::TransferLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  // The PEM goes into the test's sandbox root; setenv's last argument 1 overwrites any earlier
  // value.
  setenv("KESTRIM_CA_BUNDLE", ca_.WritePem(SandboxRootOfTest() / "ca.pem").c_str(), 1);
  setenv("KESTRIM_API_HOST", LoopbackHostport(server_.port()).c_str(), 1);
  setenv("KESTRIM_API_TEST_HOST", LoopbackHostport(UnusedLoopbackPort()).c_str(), 1);
}

LoopbackServices::~LoopbackServices() { base::OverrideTransferLimits(std::nullopt); }

}  // namespace testing_support
