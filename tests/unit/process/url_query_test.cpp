/*
 * Pins down how ParseUrlQuery splits text into a base before a question mark and a map of
 * key=value pairs. A table of chosen inputs covers the odd cases. A brute-force run then checks
 * the parser against two regular expressions for every string of up to five characters from a
 * small alphabet.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/text/url_query.h"

namespace {

using Params = std::map<std::string, std::string>;

TEST(UrlQuery, Table) {
  const struct {
    std::string url, base;
    Params params;
  } cases[] = {
      {"kestrim://client/openDeviceCheck?isSdk=1&source=x", "kestrim://client/openDeviceCheck",
       {{"isSdk", "1"}, {"source", "x"}}},
      {"a=b=c", "", {{"a=b", "c"}}},
      {"https://h/p?k=1&k=2&k=3", "https://h/p", {{"k", "3"}}},
      {"https://h/p?x=1?y=2", "https://h/p?x=1", {{"x", "1"}, {"y", "2"}}},
      {"https://h/p", "", {}},
      {"?a=1", "", {{"a", "1"}}},
      {"p?=1&b=&c", "p", {{"b", ""}}},
      {"p?%41=%20+&&", "p", {{"%41", "%20+"}}},
      {"line?one\nnext?k=v", "line", {{"k", "v"}}},
      {"u?a\nb=c", "u", {{"a\nb", "c"}}},
      {"\n?x\r\nab?c=d", "ab", {{"c", "d"}}},
      {"", "", {}},
  };
  // In these rows a later duplicate key overwrites an earlier one ("k" ends as "3"). A pair needs
  // a non-empty key, escapes such as "%41" stay undecoded, and the base stops at the last "?" of
  // the first line that has text before a "?".
  for (const auto& c : cases) {
    const auto parsed = base::ParseUrlQuery(c.url);
    EXPECT_EQ(parsed.base, c.base) << c.url;
    EXPECT_EQ(parsed.params, c.params) << c.url;
  }
}

// The parser must give what the two regular expressions it replaces gave, for every text over
// the characters that matter.
TEST(UrlQuery, SameResultsAsTheRegularExpressions) {
  const std::regex base_re("(.+)\\?");
  const std::regex pair_re("([^?&]+)=([^?&]*)");
  // These are the characters the two expressions treat specially, plus two plain letters. All
  // lengths from 0 to 5 give 1+7+49+343+2401+16807 = 19608 strings.
  const std::string alphabet = "a=?&\n\rb";
  std::string url;
  std::vector<size_t> digits;
  for (size_t length = 0; length <= 5; ++length) {
    digits.assign(length, 0);
    for (;;) {
      url.clear();
      for (size_t d : digits) url.push_back(alphabet[d]);
      base::ParsedUrl expected;
      std::smatch m;
      if (std::regex_search(url, m, base_re)) expected.base = m[1];
      // Each match is stored and the search resumes after it, so a later equal key overwrites an
      // earlier one, as the parser must also do.
      for (std::string rest = url; std::regex_search(rest, m, pair_re);) {
        expected.params[m[1]] = m[2];
        rest = m.suffix().str();
      }
      const auto parsed = base::ParseUrlQuery(url);
      ASSERT_EQ(parsed.base, expected.base) << testing::PrintToString(url);
      ASSERT_EQ(parsed.params, expected.params) << testing::PrintToString(url);
      size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

}  // namespace
