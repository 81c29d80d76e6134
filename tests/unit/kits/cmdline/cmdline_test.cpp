/*
 * Checks cmdline::Parser on a table of argument lists. Values may come as "--name=value" or as the
 * next argument. A number must be plain decimal within its type's range, and a refused value
 * leaves the option absent or at its last good value. Exist reports whether a valid value was
 * parsed, and Get returns it or else the declared default. Further tests show that Parse lists
 * every error yet keeps the options it parsed, that the argc/argv form skips the first element,
 * and that a wrong type or unknown name gives a default.
 */
#include "kits/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Each option is declared with true and a default of 0 or "". The errors test shows an absent
// option is reported, and Get returns this default whenever the option is absent or refused.
cmdline::Parser MakeParser() {
  cmdline::Parser p;
  p.Add<int32_t>("mode", '\0', "", true, 0);
  p.Add<uint64_t>("force-channel", '\0', "", true, 0);
  p.Add<std::string>("app-id", '\0', "", true, "");
  return p;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  // nullopt means Exist must be false and Get must give the declared default.
  std::optional<int32_t> mode;           // nullopt: not given
  std::optional<uint64_t> channel;
  std::optional<std::string> app_id;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CmdlineTable : public ::testing::TestWithParam<Case> {};

TEST_P(CmdlineTable, ParsesBothFormsStrictly) {
  const Case& c = GetParam();
  cmdline::Parser p = MakeParser();
  p.Parse(c.args);
  EXPECT_EQ(p.Exist("mode"), c.mode.has_value());
  EXPECT_EQ(p.Get<int32_t>("mode"), c.mode.value_or(0));
  EXPECT_EQ(p.Exist("force-channel"), c.channel.has_value());
  EXPECT_EQ(p.Get<uint64_t>("force-channel"), c.channel.value_or(0));
  EXPECT_EQ(p.Exist("app-id"), c.app_id.has_value());
  EXPECT_EQ(p.Get<std::string>("app-id"), c.app_id.value_or(""));
}

// Worked cases: 2147483648 is one past the int32 maximum and 18446744073709551616 is one past the
// uint64 maximum, so both leave their option unset. In "value_is_taken_as_is" the argument after
// "--app-id" is taken even though it starts with "--", so mode stays unset and "3" is a stray. In
// "bad_repeat_keeps_good" the refused "z" does not erase the earlier 1.
INSTANTIATE_TEST_SUITE_P(
    Options, CmdlineTable,
    ::testing::Values(
        Case{"none", {}, std::nullopt, std::nullopt, std::nullopt},
        Case{"equals", {"--mode=2"}, 2, std::nullopt, std::nullopt},
        Case{"next_argument", {"--mode", "2"}, 2, std::nullopt, std::nullopt},
        Case{"trailing_junk", {"--mode=2x"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"leading_blank", {"--mode= 2"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"plus_sign", {"--mode=+2"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"empty_number", {"--mode="}, std::nullopt, std::nullopt, std::nullopt},
        Case{"negative", {"--mode=-7"}, -7, std::nullopt, std::nullopt},
        Case{"int32_overflow", {"--mode=2147483648"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"int32_max", {"--mode=2147483647"}, 2147483647, std::nullopt, std::nullopt},
        Case{"uint64_max", {"--force-channel=18446744073709551615"}, std::nullopt, 18446744073709551615ull,
             std::nullopt},
        Case{"uint64_overflow", {"--force-channel=18446744073709551616"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"uint64_negative", {"--force-channel", "-1"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"hex_refused", {"--force-channel=0x10"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"text_with_equals", {"--app-id=a=b"}, std::nullopt, std::nullopt, "a=b"},
        Case{"empty_text", {"--app-id="}, std::nullopt, std::nullopt, ""},
        Case{"missing_value_at_end", {"--mode"}, std::nullopt, std::nullopt, std::nullopt},
        Case{"value_is_taken_as_is", {"--app-id", "--mode", "3"}, std::nullopt, std::nullopt, "--mode"},
        Case{"unknown_and_stray_ignored", {"--launch-proc-name", "x", "stray", "--mode=1"}, 1, std::nullopt,
             std::nullopt},
        Case{"single_dash_ignored", {"-mode=1", "--app-id", "pkg"}, std::nullopt, std::nullopt, "pkg"},
        Case{"last_wins", {"--mode=1", "--mode", "4"}, 4, std::nullopt, std::nullopt},
        Case{"bad_repeat_keeps_good", {"--mode=1", "--mode=z"}, 1, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cmdline, ErrorsAreListedButParsedOptionsStay) {
  cmdline::Parser p = MakeParser();
  // Parse returns false once any error is listed, yet app-id, parsed before and after the bad
  // ones, is kept.
  EXPECT_FALSE(p.Parse(std::vector<std::string>{"--mode=x", "--nope=1", "--app-id", "a"}));
  EXPECT_TRUE(p.Exist("app-id"));
  // bad number, undeclared option, required force-channel and mode absent
  EXPECT_EQ(p.errors().size(), 4u) << p.ErrorText();
}

TEST(Cmdline, ArgvSkipsProgramName) {
  cmdline::Parser p = MakeParser();
  // With argc 2 the first element, "--mode=9", is treated as the program name, so only "--mode=3"
  // is parsed.
  const char* argv[] = {"--mode=9", "--mode=3", nullptr};
  p.Parse(2, argv);
  EXPECT_EQ(p.Get<int32_t>("mode"), 3);
}

TEST(Cmdline, WrongTypeOrUnknownNameGivesDefault) {
  cmdline::Parser p = MakeParser();
  p.Parse(std::vector<std::string>{"--mode=5"});
  // mode is declared as int32_t, so asking for it as a string gives the empty default, not "5".
  EXPECT_EQ(p.Get<std::string>("mode"), "");
  EXPECT_EQ(p.Get<int32_t>("nope"), 0);
  EXPECT_FALSE(p.Exist("nope"));
}

}  // namespace
