#include "platform/library/on_demand_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

// Declared only to type a table: no library has it.
extern "C" int kestrim_function_no_library_has(void);

namespace {

#define ZLIB_FUNCTIONS(X) X(zlibVersion)
KESTRIM_LIBRARY_TABLE(ZlibApi, ZLIB_FUNCTIONS)

#define ZLIB_AND_MORE_FUNCTIONS(X) X(zlibVersion) X(kestrim_function_no_library_has)
KESTRIM_LIBRARY_TABLE(ZlibAndMoreApi, ZLIB_AND_MORE_FUNCTIONS)

// Globals, as in the program: what a load keeps lives for the rest of the process. Each test
// has its own, so that each sees a first load.
constinit platform::OnDemandLibrary<ZlibApi> g_absent("libkestrim-absent.so.0");
constinit platform::OnDemandLibrary<ZlibAndMoreApi> g_zlib_and_more("libz.so.1");
constinit platform::OnDemandLibrary<ZlibApi> g_zlib("libz.so.1");

// A ready step: counted, and refusing when the version does not start as zlib's own.
std::atomic<int> g_ready_calls{0};
std::string Ready(const ZlibApi& api) {
  ++g_ready_calls;
  return std::string(api.zlibVersion()).starts_with(ZLIB_VERSION) ? "" : "not the zlib of the headers";
}
std::string Refuse(const ZlibApi&) { return "refused by its ready step"; }
constinit platform::OnDemandLibrary<ZlibApi> g_zlib_ready("libz.so.1", platform::SymbolScope::kLocal, &Ready);
constinit platform::OnDemandLibrary<ZlibApi> g_zlib_refused("libz.so.1", platform::SymbolScope::kLocal, &Refuse);

TEST(OnDemandLibrary, AMissingLibraryIsReportedNotUsed) {
  auto& library = g_absent;
  EXPECT_EQ(library.Failure(), "");  // nothing tried yet
  EXPECT_EQ(library.Load(), nullptr);
  EXPECT_NE(library.Failure().find("libkestrim-absent.so.0"), std::string::npos) << library.Failure();
  EXPECT_EQ(library.Load(), nullptr);  // the one attempt stands
}

TEST(OnDemandLibrary, AMissingFunctionIsReportedByName) {
  auto& library = g_zlib_and_more;
  EXPECT_EQ(library.Load(), nullptr);
  EXPECT_EQ(library.Failure(), "libz.so.1 lacks kestrim_function_no_library_has");
}

// The tables two threads get when both ask at once.
std::pair<const ZlibApi*, const ZlibApi*> LoadOnTwoThreads(platform::OnDemandLibrary<ZlibApi>& library) {
  const ZlibApi* from_other = nullptr;
  std::thread other([&] { from_other = library.Load(); });
  const ZlibApi* from_this = library.Load();
  other.join();
  return {from_this, from_other};
}

TEST(OnDemandLibrary, CallersOnTwoThreadsShareOneLoad) {
  auto& library = g_zlib;
  const auto [from_this, from_other] = LoadOnTwoThreads(library);
  ASSERT_NE(from_this, nullptr) << library.Failure();
  EXPECT_EQ(from_this, from_other);
  EXPECT_EQ(library.Failure(), "");
  EXPECT_STREQ(from_this->zlibVersion(), zlibVersion());
}

// The ready step runs once, before any caller gets the table; its text is the failure.
TEST(OnDemandLibrary, TheReadyStepRunsOnceBeforeAnyCallerAndMayRefuse) {
  const auto [from_this, from_other] = LoadOnTwoThreads(g_zlib_ready);
  ASSERT_NE(from_this, nullptr) << g_zlib_ready.Failure();
  EXPECT_EQ(from_this, from_other);
  EXPECT_EQ(g_ready_calls.load(), 1);

  EXPECT_FALSE(g_zlib_refused.Tried());
  EXPECT_EQ(g_zlib_refused.Load(), nullptr);
  EXPECT_TRUE(g_zlib_refused.Tried());
  EXPECT_EQ(g_zlib_refused.Failure(), "refused by its ready step");
}

}  // namespace
