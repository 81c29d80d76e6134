// The upload's rate limit on an injected clock, the remote path, error-code and clipboard texts,
// the feedback page's URL, and what the dialogs' buttons do with them.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "base/text/url.h"
#include "platform/clipboard.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_upload.h"

namespace {

// Device id returned by the injected context; it shows up as a directory in the remote path and as
// the feedback page's openid value.
constexpr char kDeviceId[] = "0123456789abcdef0123456789abcdef";
// 10,000,000 ticks of 100 ns make one second, so 60 * kSecond is the one-minute window the upload
// rate limit is tested against.
constexpr int64_t kSecond = 10000000;  // 100-ns units

// Replaces each outside effect of the diagnosis code with a lambda. Link opens and clipboard
// writes are recorded in events_ in call order, and worker starts are only counted in started_, so
// a test sees whether packing would begin without anything being packed.
class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    // Clears the rate limit's memory of the last start, so the first upload request in every test
    // is allowed to pack.
    sysinfo::ResetDiagnosisRateLimit();
    sysinfo::DiagnosisContext context;
    context.device_id = [] { return std::string(kDeviceId); };
    // These codes give the text "code-5-d0--1-d1-2-d2-3-d3-4": the first follows "code-", each
    // later one follows "-dN-", and the -1 produces the double dash.
    context.run_codes = [] { return sysinfo::RunCodes{5, -1, 2, 3, 4}; };
    context.install_version = [this] { return version_; };
    context.open_link = [this](const std::string& url) {
      events_.push_back("open " + url);
      return true;
    };
    context.display_adapters = [this] { return adapters_; };
    // Read on every call, so a test moves the clock just by assigning now_.
    context.now = [this] { return now_; };
    // The worker function is discarded and never run; only the number of starts is kept.
    context.start_worker = [this](std::function<void()>) { ++started_; };
    sysinfo::SetDiagnosisContext(context);
    platform::SetClipboardWriter([this](const std::string& text) {
      events_.push_back("clipboard " + text);
      return 0;
    });
  }
  // The context and clipboard writer are global, and their lambdas capture this fixture; resetting
  // both stops a later test from calling into a destroyed object.
  void TearDown() override {
    sysinfo::SetDiagnosisContext({});
    platform::SetClipboardWriter(nullptr);
  }

  // 1,700,000,000 seconds expressed in 100-ns units.
  int64_t now_ = 1700000000LL * kSecond;
  int started_ = 0;
  std::string version_ = "1.0.0.0";
  std::vector<std::string> adapters_;
  std::vector<std::string> events_;
};

TEST_F(Feedback, RemotePathAndErrorCodeText) {
  const std::string path = sysinfo::MakeDiagnosisRemotePath(17000000001234567);
  // The remote path is product directory, "diagnosis", the date as yyyy/mm/dd, the device id, then
  // the timestamp with a .7z suffix.
  EXPECT_EQ(path, "kestrim/diagnosis/" + sysinfo::FormatDate() + "/" + kDeviceId + "/17000000001234567.7z");
  EXPECT_TRUE(std::regex_match(sysinfo::FormatDate(), std::regex(R"(\d{4}/\d{2}/\d{2})")));
  EXPECT_EQ(sysinfo::FormatErrorCodeText(), "code-5-d0--1-d1-2-d2-3-d3-4");
}

TEST_F(Feedback, ClipboardText) {
  // 4000000001 is stored as a QWORD. The expected text uses whatever ChannelId() reads back cast
  // to 32 bits, so the test holds however wide the stored value is.
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                                        "ChannelId", 4000000001ull));
  const uint32_t channel = static_cast<uint32_t>(base::ProductPaths::Instance().ChannelId());
  // The clipboard text has three lines: the path, the channel id, and the error-code text.
  EXPECT_EQ(sysinfo::DiagnosisClipboardText("kestrim/diagnosis/x.7z", "code-0-d0-0-d1-0-d2-0-d3-0"),
            "Diagnosis Path: kestrim/diagnosis/x.7z\nChannel Id: " + std::to_string(channel) +
                "\ncode-0-d0-0-d1-0-d2-0-d3-0");
}

TEST_F(Feedback, RateLimitOnceAMinute) {
  const int64_t first = now_;
  EXPECT_EQ(sysinfo::StartDiagnosisUpload(), sysinfo::MakeDiagnosisRemotePath(first));
  EXPECT_EQ(started_, 1);  // the first request always packs
  now_ = first + 59 * kSecond;
  // At 59 s the request is refused, since started_ stays 1, but it still returns a path built from
  // the current clock.
  EXPECT_EQ(sysinfo::StartDiagnosisUpload(), sysinfo::MakeDiagnosisRemotePath(now_));
  EXPECT_EQ(started_, 1);
  // At exactly 60 s the limit has passed and a second worker starts.
  now_ = first + 60 * kSecond;
  sysinfo::StartDiagnosisUpload();
  EXPECT_EQ(started_, 2);
  // A clock set back: refused until it is 60 s past the last start again.
  const int64_t last = now_;
  // One hour before the last start the time difference is negative, and the request is still
  // refused rather than treated as old enough.
  now_ = last - 3600 * kSecond;
  sysinfo::StartDiagnosisUpload();
  EXPECT_EQ(started_, 2);
  now_ = last + 60 * kSecond;
  sysinfo::StartDiagnosisUpload();
  EXPECT_EQ(started_, 3);
}

TEST_F(Feedback, ClipboardWithoutADisplayIsLeftAlone) {
  // With no clipboard writer, as on a machine without a display, copying must not throw.
  platform::SetClipboardWriter(nullptr);
  EXPECT_NO_THROW(sysinfo::CopyDiagnosisToClipboard("p", "code"));
}

TEST_F(Feedback, LinkOpensThenDiagnosisIsCopied) {
  // With copying requested, the link is opened before the clipboard is written. The copied text
  // starts with the path for now_ and includes the error codes. One upload worker is started.
  sysinfo::OpenUrlAndCopyDiagnosis("https://group.example/join", true);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "open https://group.example/join");
  EXPECT_EQ(events_[1].rfind("clipboard Diagnosis Path: " + sysinfo::MakeDiagnosisRemotePath(now_), 0), 0u);
  EXPECT_NE(events_[1].find("\ncode-5-d0--1-d1-2-d2-3-d3-4"), std::string::npos);
  EXPECT_EQ(started_, 1);

  events_.clear();
  // Without copying, only the link opens and no further worker starts.
  sysinfo::OpenUrlAndCopyDiagnosis("https://group.example/join", false);
  EXPECT_EQ(events_, std::vector<std::string>{"open https://group.example/join"});
  EXPECT_EQ(started_, 1);
}

// Returns the value of key in url, preferring an "&key=" match over "?key=". It assumes the key is
// present and that the value runs to the next '&' or to the end.
std::string Query(const std::string& url, const std::string& key) {
  const size_t start = url.find("&" + key + "=") != std::string::npos ? url.find("&" + key + "=") + key.size() + 2
                                                                       : url.find("?" + key + "=") + key.size() + 2;
  const size_t end = url.find('&', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(Feedback, FeedbackPageWithoutDiagnosisLeavesTheClipboard) {
  sysinfo::OpenFeedbackPage(false);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].rfind("open https://support.rjf.example/product/600123?nickname=", 0), 0u) << events_[0];
  // %7C is an encoded '|': the fields are tag, error-code text, three "null" fields, and 0. No
  // upload is started when diagnosis is not requested.
  EXPECT_EQ(Query(events_[0], "customInfo"), "kestrim-install%7Ccode-5-d0--1-d1-2-d2-3-d3-4%7Cnull%7Cnull%7Cnull%7C0");
  EXPECT_EQ(started_, 0);

  events_.clear();
  sysinfo::OpenFeedbackPage(true);
  ASSERT_EQ(events_.size(), 2u);
  // With diagnosis, the clipboard is written before the page opens. The second field of customInfo
  // becomes the encoded remote path in place of the error codes.
  EXPECT_EQ(events_[0].rfind("clipboard ", 0), 0u);  // copied before the page opens
  EXPECT_EQ(Query(events_[1], "customInfo"),
            "kestrim-install%7C" + base::UrlEncode(sysinfo::MakeDiagnosisRemotePath(now_)) +
                "%7Cnull%7Cnull%7Cnull%7C0");
}

TEST_F(Feedback, FeedbackUrlTable) {
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  struct Case {
    std::vector<std::string> adapters;
    std::string info, extra, version;
    std::string key, expected;
  };
  const std::string own_version = base::UrlEncode(
      paths.ProductVersion() + "|" + paths.ComponentVersion(base::ComponentKind::kKestrim) + "|Quorvix");
  // Each case checks one query key. An empty version falls back to product version|component
  // version|label. Empty info becomes "null", and '&', '#' and '=' are percent-encoded, so a raw
  // '#' never appears in any of these URLs.
  const Case cases[] = {
      {{}, "i", "", "5.1.0.2", "nickname", base::UrlEncode("隐士cdef")},
      {{}, "i", "", "5.1.0.2", "openid", kDeviceId},
      {{}, "i", "", "5.1.0.2", "avatar",
       "\"https://static.support.rjf.example/static/desktop/img/products/def-product-logo.png\""},
      {{}, "i", "", "5.1.0.2", "clientVersion", "5.1.0.2"},
      {{}, "i", "", "", "clientVersion", own_version},  // empty version: product|client|Quorvix
      {{}, "", "", "5.1.0.2", "customInfo", "tag%7Cnull%7Cnull%7Cnull%7Cnull%7C0"},
      {{}, "a&b", "x#y", "5.1.0.2", "customInfo", "tag%7Ca%26b%7Cx%23y%7Cnull%7Cnull%7C0"},
      {{}, "i", "", "1&x=2", "clientVersion", "1%26x%3D2"},
  };
  for (const Case& c : cases) {
    adapters_ = c.adapters;
    const std::string url = sysinfo::BuildFeedbackUrl(kDeviceId, "tag", c.info, c.extra, c.version);
    EXPECT_EQ(Query(url, c.key), c.expected) << url;
    EXPECT_EQ(url.find('#'), std::string::npos);
  }
  // No adapter: the middle field of clientInfo is empty; several: distinct, sorted, joined by ";".
  adapters_ = {};
  // With no adapter, clientInfo holds two '|' in a row, encoded as "%7C%7C".
  EXPECT_NE(Query(sysinfo::BuildFeedbackUrl(kDeviceId, "t", "i", "", "v"), "clientInfo").find("%7C%7C"),
            std::string::npos);
  // The duplicate is dropped and the list is sorted, giving "A GPU;B&B #1", which is encoded as
  // "%7CA%20GPU%3BB%26B%20%231%7C".
  adapters_ = {"B&B #1", "A GPU", "B&B #1"};
  EXPECT_NE(Query(sysinfo::BuildFeedbackUrl(kDeviceId, "t", "i", "", "v"), "clientInfo").find("%7CA%20GPU%3BB%26B%20%231%7C"),
            std::string::npos);
  EXPECT_EQ(Query(sysinfo::BuildFeedbackUrl(kDeviceId, "t", "i", "", "v"), "osVersion").rfind("windows%7C", 0), 0u);
}

TEST_F(Feedback, FeedbackHostAndProductNumberAreSettings) {
  // Environment variables override the host and the product number used in the URL.
  setenv("KESTRIM_FEEDBACK_HOST", "feedback.test", 1);
  setenv("KESTRIM_FEEDBACK_PRODUCT_ID", "654321", 1);
  EXPECT_EQ(sysinfo::BuildFeedbackUrl(kDeviceId, "t", "i", "", "v").rfind("https://feedback.test/product/654321?", 0), 0u);
  // "12345&x" is not six digits, so the built-in product number is used instead.
  setenv("KESTRIM_FEEDBACK_PRODUCT_ID", "12345&x", 1);  // not six digits: the built-in number
  EXPECT_EQ(sysinfo::BuildFeedbackUrl(kDeviceId, "t", "i", "", "v").rfind("https://feedback.test/product/600123?", 0), 0u);
  // These run even when an EXPECT above fails, so later tests see the default host and number.
  unsetenv("KESTRIM_FEEDBACK_HOST");
  unsetenv("KESTRIM_FEEDBACK_PRODUCT_ID");
}

}  // namespace
