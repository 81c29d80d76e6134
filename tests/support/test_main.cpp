// Test main: every test process runs inside a fresh sandbox root, without network proxies, and
// with the services and the analytics collector pointed at a closed loopback port unless a test
// names its own, so that no test ever looks up an outside host.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/person/person.h"
#include "tests/support/sandbox.h"
#include "tests/support/sanitizers.h"
#include "tests/support/time_limit.h"

#ifdef KESTRIM_TEST_ASAN
// The address sanitizer of this toolchain takes a loaded library's TLS block that happens to start
// 16 bytes into a page for an old C library's block with a header before it, and the leak check at
// exit then reads the range that "header" names and crashes. Blocks of this C library have no such
// header, and they are heap blocks the leak check sees anyway. Every test process, and every
// program a test starts (through ASAN_OPTIONS), leaves that reading out.
#define KESTRIM_ASAN_OPTIONS "intercept_tls_get_addr=0"
extern "C" const char* __asan_default_options() { return KESTRIM_ASAN_OPTIONS; }
#endif

#ifdef KESTRIM_TEST_TSAN
// The races ThreadSanitizer sees inside the uninstrumented desktop libraries are theirs, not
// ours: every test process, and every program a test starts (through TSAN_OPTIONS), leaves them out.
#define KESTRIM_TSAN_OPTIONS "suppressions=" KESTRIM_SOURCE_ROOT "/tests/tsan.supp:second_deadlock_stack=1"
extern "C" const char* __tsan_default_options() { return KESTRIM_TSAN_OPTIONS; }
#endif

namespace testing_support {
namespace {
std::unique_ptr<Sandbox> g_sandbox;
}
const std::filesystem::path& SandboxRootOfTest() { return g_sandbox->root(); }
}  // namespace testing_support

namespace {

// Each test case's time (time_limit.h) counts from its start; the first one's from the process's,
// as CTest counts it (each CTest test is one case in a process of its own).
class TestClock : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (started_++ > 0) testing_support::StartTestClock();
  }
  int started_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // A run a test starts (Initialize, a flow) starts its person's process from the running
  // executable, as the installer does: the test program serves in that role too.
  if (argc == 2 && std::string_view(argv[1]) == platform::person::kPersonRoleArgument) {
    return platform::person::RunPersonsProcess(platform::person::kPersonLinkFd);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestClock);
  std::signal(SIGPIPE, SIG_IGN);
#ifdef KESTRIM_TEST_TSAN
  setenv("TSAN_OPTIONS", KESTRIM_TSAN_OPTIONS, 0);
#endif
#ifdef KESTRIM_TEST_ASAN
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         (asan_options == nullptr ? std::string() : std::string(asan_options) + ":").append(KESTRIM_ASAN_OPTIONS).c_str(),
         1);
#endif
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
