// Without a usable libcurl both HTTP clients fail every request with an error, and the log says
// why, once. The library name is set before anything loads it: the test runs in a process of its
// own.
#include <gtest/gtest.h>

#include <string>

#include "base/http/curl_requests.h"
#include "base/http/http_client.h"
#include "base/log/logger.h"
#include "kits/curl/curl_api.h"
#include "tests/support/text_file.h"

namespace {

constexpr char kMissing[] = "libkestrim-no-such-curl.so.4";

using testing_support::Count;

TEST(CurlMissing, RequestsFailAndTheLogSaysWhyOnce) {
  ASSERT_FALSE(kits::curl::CurlLoadTriedForTest()) << "libcurl was loaded before the test began";
  kits::curl::SetCurlLibraryForTest(kMissing);
  base::Logger& log = base::GetAppLogger();
  log.Start("kestrim_install");

  for (int i = 0; i < 2; ++i) {
    const base::HttpResponse posted = base::CurlPost("http://127.0.0.1:9/post", nullptr, "{}", nullptr);
    EXPECT_EQ(posted.error_code, CURLE_FAILED_INIT);
    base::HttpClient client("http://127.0.0.1:9/get");
    EXPECT_FALSE(client.Send(false, "GET"));
    EXPECT_EQ(client.error_code(), base::HttpClient::kErrorConnection);
  }
  log.Stop();

  const std::string text = testing_support::ReadText(log.path());
  EXPECT_EQ(Count(text, "libcurl cannot be used: "), 1u) << text;
  EXPECT_EQ(Count(text, kMissing), 1u) << text;
}

}  // namespace
