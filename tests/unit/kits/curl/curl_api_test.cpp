// The run-time loader of libcurl: one load however many threads ask at once, and stand-ins that
// fail cleanly, with the reason told once, when the library cannot be opened. Each test runs in
// a process of its own; the library name is set before anything loads it.
#include "kits/curl/curl_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <ostream>
#include <mutex>
#include <thread>
#include <vector>

#include "kits/downloader/teemo.h"
#include "platform/folders.h"
#include "platform/library/on_demand_library.h"

namespace {

using kits::curl::Curl;
using kits::curl::CurlApi;
using kits::curl::CurlFailure;

std::mutex g_told_mutex;
std::vector<std::string> g_told;
void Tell(const std::string& reason) {
  std::lock_guard lock(g_told_mutex);
  g_told.push_back(reason);
}

// Both threads ask at the same moment; each gets the same table.
std::vector<const CurlApi*> AskFromTwoThreads() {
  std::latch go(2);
  std::vector<const CurlApi*> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      got[static_cast<std::size_t>(i)] = &Curl();
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

void RequireNothingLoaded() {
  ASSERT_FALSE(kits::curl::CurlLoadTriedForTest()) << "libcurl was loaded before the test began";
}

struct Unusable {
  const char* library;
  const char* reason;  // part of the reason told
};

void PrintTo(const Unusable& unusable, std::ostream* out) { *out << unusable.library; }

class UnusableCurl : public ::testing::TestWithParam<Unusable> {};

INSTANTIATE_TEST_SUITE_P(Libraries, UnusableCurl,
                         ::testing::Values(Unusable{"libkestrim-no-such-curl.so.4", "cannot open shared object file"},
                                           Unusable{"libc.so.6", "libc.so.6 lacks curl_"}),
                         [](const auto& info) { return info.index == 0 ? "Missing" : "LacksFunctions"; });

TEST_P(UnusableCurl, EveryCallFailsAndTheReasonIsToldOnce) {
  RequireNothingLoaded();
  kits::curl::SetCurlLibraryForTest(GetParam().library);
  kits::curl::SetCurlFailureLog(Tell);

  const std::vector<const CurlApi*> got = AskFromTwoThreads();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_TRUE(kits::curl::CurlLoadTriedForTest());
  EXPECT_NE(CurlFailure().find(GetParam().library), std::string::npos) << CurlFailure();
  EXPECT_NE(CurlFailure().find(GetParam().reason), std::string::npos) << CurlFailure();

  const CurlApi& curl = Curl();
  EXPECT_EQ(curl.curl_easy_init(), nullptr);
  EXPECT_EQ(curl.curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_FAILED_INIT);
  EXPECT_EQ(curl.curl_easy_perform(nullptr), CURLE_FAILED_INIT);
  EXPECT_EQ(curl.curl_multi_init(), nullptr);
  EXPECT_EQ(curl.curl_multi_poll(nullptr, nullptr, 0, 0, nullptr), CURLM_INTERNAL_ERROR);
  EXPECT_EQ(curl.curl_share_init(), nullptr);
  EXPECT_EQ(curl.curl_slist_append(nullptr, "Accept: */*"), nullptr);
  EXPECT_EQ(curl.curl_url(), nullptr);
  curl.curl_easy_cleanup(nullptr);

  // The downloader ends with a result, not a crash.
  const std::filesystem::path target = platform::ProductTempFolder() / "file.bin";
  teemo::Teemo downloader;
  EXPECT_NE(downloader.Start("http://127.0.0.1:9/file.bin", target.string(), [](teemo::Result) {}).get(), teemo::SUCCESSED);
  EXPECT_TRUE(kits::curl::CurlLoadTriedForTest());

  std::lock_guard lock(g_told_mutex);
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_EQ(g_told[0], CurlFailure());
}

TEST(CurlApi, PreloadAndCallersShareOneLoad) {
  RequireNothingLoaded();
  {
    const platform::LoadAhead preload(kits::curl::LoadCurl);
    const std::vector<const CurlApi*> got = AskFromTwoThreads();
    EXPECT_EQ(got[0], got[1]);
  }
  EXPECT_TRUE(kits::curl::CurlLoadTriedForTest());
  ASSERT_EQ(CurlFailure(), "");
  CURL* handle = Curl().curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Curl().curl_easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  Curl().curl_easy_cleanup(handle);
}

}  // namespace
