// Header matching, response text decoding and the monitor's capped detail texts.
#include <gtest/gtest.h>

#include "base/http/header_match.h"
#include "base/http/request_monitor.h"
#include "base/http/response_text.h"
#include "tests/support/events/event_recorder.h"

namespace {

// The out vector starts with "stale", so each call is shown to replace its contents rather than
// append. The lowercase pattern still matches "CHARSET=GBK". Of GBK, gbk and utf-8 only {"GBK",
// "utf-8"} come back, so a value that differs from an earlier one only by case is dropped.
TEST(RegexFindAll, FindsFirstGroupsWithoutRepeatsIgnoringCase) {
  const std::string headers =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; CHARSET=GBK\r\nX-Other: charset=gbk; charset=utf-8\r\n"
      "content-length: 1234\r\n\r\n";
  std::vector<std::string> out{"stale"};
  ASSERT_TRUE(base::RegexFindAll("charset=([A-Za-z0-9\\-_]+)", headers, out));
  EXPECT_EQ(out, (std::vector<std::string>{"GBK", "utf-8"}));
  ASSERT_TRUE(base::RegexFindAll("Content-Length: ([0-9]+)", headers, out));
  EXPECT_EQ(out, (std::vector<std::string>{"1234"}));
  // A pattern with no match still returns true and leaves out empty, so true means the search ran,
  // not that something was found.
  ASSERT_TRUE(base::RegexFindAll("ETag: ([a-z]+)", headers, out));
  EXPECT_TRUE(out.empty());
}

TEST(RegexFindAll, RefusesEmptyInputAndBadPatterns) {
  std::vector<std::string> out{"stale"};
  // An empty pattern, an unbalanced group and an empty text all return false, and the first of
  // these calls also empties the stale vector.
  EXPECT_FALSE(base::RegexFindAll("", "text", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(base::RegexFindAll("a(b", "text", out));
  EXPECT_FALSE(base::RegexFindAll("x", "", out));
}

// The second client's charset and length: the first value, ignoring case, and safe with a
// header value of any length (libcurl lets a 100 KiB line through; the regular-expression
// matcher recursed once per character and ran out of stack on such a one).
TEST(ReadHeaderFacts, TakesTheFirstValuesOfAnyLength) {
  // Both runs are 1 << 20 = 1048576 bytes, ten times the 100 KiB line. The digit run also
  // overflows uint64, so that case expects the whole charset and a length of 0.
  const std::string huge(1 << 20, 'a');
  const std::string digits(1 << 20, '9');
  const struct {
    std::string block;
    std::string charset;
    std::uint64_t length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-type: text/html; CHARSET=GBK\r\ncharset=utf-8\r\ncontent-length: 1234\r\n\r\n",
       "GBK", 1234},
      {"HTTP/1.1 200 OK\r\n\r\n", "utf-8", 0},
      {"X: charset=;charset=big5\r\nContent-Length: x\r\nContent-Length: 77\r\n", "big5", 77},
      {"Content-Length: 99999999999999999999999\r\n", "utf-8", 0},  // does not fit
      {"Content-Type: text/plain; charset=" + huge + "\r\nContent-Length: " + digits + "\r\n\r\n", huge, 0},
  };
  // "utf-8" is the fallback a block without a usable charset yields. A length that is absent, not
  // a number or too large for uint64 reads as 0. In the third block the empty "charset=" and the
  // "x" length are passed over, so big5 and 77 are taken.
  for (const auto& c : cases) {
    const base::HeaderFacts facts = base::ReadHeaderFacts(c.block, "utf-8");
    // Only the first 80 bytes are printed on failure, since the last block is over 2 MiB.
    EXPECT_EQ(facts.charset, c.charset) << c.block.substr(0, 80);
    EXPECT_EQ(facts.content_length, c.length) << c.block.substr(0, 80);
  }
}

TEST(DecodeResponseText, ChoosesTheCodePageByCharset) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string gbk = "\xD6\xD0\xCE\xC4";          // 中文 in GBK
  struct Case {
    std::string body, charset, expected;
  } cases[] = {
      {utf8, "utf-8", utf8},
      {utf8, "UTF-8", utf8},
      {utf8 + std::string("\0tail", 5), "utf-8", utf8},  // ends at the first NUL
      {gbk, "GBK", utf8},
      {gbk, "utf8", utf8},                                 // no hyphen: the ANSI code page
      {"ok\xFF", "utf-8", "ok\xEF\xBF\xBD"},               // invalid byte -> U+FFFD
      {"\xD6", "gbk", "\xEF\xBF\xBD"},                     // cut sequence
  };
  // Every expected value is UTF-8. The GBK body and the body labelled "utf8" both come out as the
  // same six bytes. A byte that cannot be decoded, a lone lead byte included, becomes EF BF BD,
  // the UTF-8 form of U+FFFD.
  for (const auto& c : cases) {
    EXPECT_EQ(base::DecodeResponseText(c.body, c.charset), c.expected) << c.charset;
  }
}

TEST(RequestMonitor, CapsDetailTextsOnACharacterBoundary) {
  // The text is 4095 + 3 + 100 = 4198 bytes. The three-byte character would straddle byte 4096, so
  // the cut falls back to 4095, before it. The suffix gives the original size.
  const std::string text = std::string(4095, 'a') + "\xE4\xB8\xAD" + std::string(100, 'b');
  const std::string capped = base::CapDetailText(text);
  EXPECT_EQ(capped, std::string(4095, 'a') + "...[truncated, 4198 bytes]");
  // A text under the cap comes back unchanged, with no suffix.
  EXPECT_EQ(base::CapDetailText("short"), "short");
}

TEST(RequestMonitor, DownloadKindReportsNullBodyInItsDetail) {
  testing_support::EventRecorder sink;
  base::RequestMonitor monitor("http://h/x");
  base::HttpResponse failed;
  failed.error_code = 7;
  // The 10000-byte body must appear in the detail capped, under 4200 bytes.
  failed.body = std::string(10000, 'r');
  monitor.Report(failed);
  base::HttpResponse fine;
  // Code 399 with no error code counts as a fine response.
  fine.http_code = 399;
  monitor.Report(fine);

  // Both reports raise a "cgi_monitor" event. The failed one carries 11 params with the request
  // and response details; the fine one carries only 6. count numbers the reports of this monitor 1
  // and 2.
  auto events = sink.events("cgi_monitor");
  ASSERT_EQ(events.size(), 2u);
  const auto& d = events[0].params;
  EXPECT_EQ(d.size(), 11u);
  EXPECT_EQ(d.at("cgi_request_method"), "Download");
  EXPECT_EQ(d.at("cgi_request_body"), "null");
  EXPECT_EQ(d.at("cgi_request_result"), "-1");
  EXPECT_EQ(d.at("cgi_request_error_code"), "7");
  EXPECT_EQ(d.at("cgi_request_http_code"), "0");
  EXPECT_LT(d.at("cgi_request_response_body").size(), 4200u);
  EXPECT_EQ(d.at("count"), "1");
  EXPECT_EQ(events[1].params.size(), 6u);
  EXPECT_EQ(events[1].params.at("count"), "2");
}

}  // namespace
