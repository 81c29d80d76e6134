/*
 * Checks the text helpers against literal tables: how SplitString cuts on a separator of one or
 * more characters, how ReplaceAll substitutes without searching what it put in, and how
 * CompareVersion orders dotted version strings part by part.
 */
#include <gtest/gtest.h>

#include "base/text/text_utils.h"

namespace {

using Pieces = std::vector<std::string>;

TEST(TextUtils, SplitString) {
  // Each separator marks a boundary, so a trailing separator leaves an empty last piece and two
  // adjacent ones leave an empty middle piece. An empty input gives no pieces at all, while an
  // empty separator leaves the text whole.
  EXPECT_EQ(base::SplitString("1..2.", "."), (Pieces{"1", "", "2", ""}));
  EXPECT_EQ(base::SplitString("", "."), Pieces{});
  EXPECT_EQ(base::SplitString("3.0.87", "."), (Pieces{"3", "0", "87"}));
  EXPECT_EQ(base::SplitString("a--b--", "--"), (Pieces{"a", "b", ""}));
  EXPECT_EQ(base::SplitString("abc", ","), (Pieces{"abc"}));
  EXPECT_EQ(base::SplitString("abc", ""), (Pieces{"abc"}));
}

TEST(TextUtils, ReplaceAllNeverSearchesInsertedText) {
  EXPECT_EQ(base::ReplaceAll("a.b.c", ".", ".."), "a..b..c");
  // Each inserted "ba" contains the pattern again, so the search must resume after the inserted
  // text rather than at it; otherwise the result would keep growing.
  EXPECT_EQ(base::ReplaceAll("aaa", "a", "ba"), "bababa");
  EXPECT_EQ(base::ReplaceAll("{}-{}", "{}", ""), "-");
  EXPECT_EQ(base::ReplaceAll("xyz", "q", "r"), "xyz");
  EXPECT_EQ(base::ReplaceAll("xyz", "", "r"), "xyz");
}

TEST(TextUtils, CompareVersionTable) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"3.0.87", "3.0.87.0", 0},   {"3.0.87.0", "3.0.87", 0},   {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},         {"1.a", "1.0", -1},          {"1.a", "1.b", 0},
      {"", "1", 0},                {"3.0.91.0", "3.0.87.0", 1}, {"3.0.86.9", "3.0.87.0", -1},
      {"4", "3.9.9", 1},           {" 7.1", "7.1", 0},          {"+2", "2", 0},
      {"2x", "2", 0},              {"1..2", "1.0.2", -1},       {"18446744073709551615", "18446744073709551614", 1},
      {"18446744073709551616", "0", -1},  // out of range reads as no number
      {"-1", "5", 1},                      // read as strtoull does: wraps to a huge number
  };
  // The table fixes how each part reads. Missing trailing parts equal zero, and parts compare as
  // numbers, so "10" is above "9". A part with no number sorts below 0 and equals another such
  // part. Leading blanks, a plus sign and trailing letters are handled as strtoull handles them.
  for (const auto& c : cases) EXPECT_EQ(base::CompareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

}  // namespace
