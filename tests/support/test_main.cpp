// Test main: every test process runs inside a fresh sandbox root, without network proxies, and
// with the services and the analytics collector pointed at a closed loopback port unless a test
// names its own, so that no test ever looks up an outside host.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "tests/support/sandbox.h"

namespace testing_support {
namespace {
std::unique_ptr<Sandbox> g_sandbox;
}
const std::filesystem::path& SandboxRootOfTest() { return g_sandbox->root(); }
}  // namespace testing_support

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(var);
  }
  // No test shows a window on the developer's desktop: only the tests run under xvfb-run keep
  // their (virtual) display.
  if (std::getenv("KESTRIM_XVFB_SMOKE") == nullptr && std::getenv("KESTRIM_XVFB_E2E") == nullptr) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  for (const char* var : {"KESTRIM_API_HOST", "KESTRIM_API_TEST_HOST"}) setenv(var, "127.0.0.1:9", 0);
  setenv("KESTRIM_COLLECTOR_HOST", "127.0.0.1", 0);
  setenv("KESTRIM_COLLECTOR_PORT", "9", 0);
  testing_support::g_sandbox = std::make_unique<testing_support::Sandbox>();
  const int rc = RUN_ALL_TESTS();
  testing_support::g_sandbox.reset();
  return rc;
}
