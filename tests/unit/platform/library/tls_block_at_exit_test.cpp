// A test that gives up on a task leaves its thread running at the process's end, and that thread
// may hold a TLS block of a library loaded on demand (the download or desktop libraries). Under
// the address sanitizer, the leak check at exit reads every live thread's blocks: it must pass
// wherever in a page a block lies, so that such a test passes or fails by its own checks alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <thread>

#include "tests/support/sandbox.h"
#include "tests/support/sanitizers.h"

namespace {

TEST(TlsBlockAtExit, ALiveThreadsBlockAtAnyPageOffsetPassesTheLeakCheck) {
#ifndef KESTRIM_TEST_ASAN
  GTEST_SKIP() << "only the address sanitizer's leak check reads the blocks";
#else
  void* library = dlopen(testing_support::LibPath("libkestrim-tls-block.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using BlockFn = char* (*)();
  const auto block = reinterpret_cast<BlockFn>(dlsym(library, "kestrim_tls_block"));
  ASSERT_NE(block, nullptr);

  // The offset at which this toolchain's sanitizer takes a block for an old C library's: new
  // threads' blocks come from the heap one after another, so one lands there within a few hundred
  // threads. That thread stays to the end; the others end at once.
  constexpr std::uintptr_t kOffset = 16;
  bool kept = false;
  for (int thread = 0; thread < 4096 && !kept; ++thread) {
    std::promise<std::uintptr_t> where;
    std::future<std::uintptr_t> offset = where.get_future();
    std::thread([where = std::move(where), block]() mutable {
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block()) % 4096;
      where.set_value(at);
      if (at == kOffset) {
        for (;;) pause();
      }
    }).detach();
    kept = offset.get() == kOffset;
  }
  ASSERT_TRUE(kept) << "no thread's block landed " << kOffset << " bytes into a page";
#endif
}

}  // namespace
