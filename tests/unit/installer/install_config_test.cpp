/*
 * Checks how InstallConfig is read from and written to nlohmann::json. A parameterized table gives
 * each JSON text to from_json on a default config, expects a json::type_error or none, then runs
 * an optional check on whatever the config holds afterwards, so partial reads can be checked too.
 * An unchanged config is detected by serializing both sides with to_json and comparing them.
 * Separate tests pin the error message, the default serialization, a round trip and the bits of
 * the flags word behind CheckEnvFlags.
 */
#include "installer/install_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using nlohmann::json;

// The check runs whether or not from_json threw, so a throwing case can still assert what was
// stored before the throw; a null check skips it.
struct FromJsonCase {
  const char* name;
  const char* text;
  bool type_error;
  std::function<void(const InstallConfig&)> check;
};

void PrintTo(const FromJsonCase& c, std::ostream* os) { *os << c.name; }

class FromJsonTable : public ::testing::TestWithParam<FromJsonCase> {};

TEST_P(FromJsonTable, ReadsKeysByTheirRules) {
  const FromJsonCase& c = GetParam();
  InstallConfig config;
  const json j = json::parse(c.text);
  if (c.type_error) {
    EXPECT_THROW(from_json(j, config), json::type_error);
  } else {
    EXPECT_NO_THROW(from_json(j, config));
  }
  if (c.check) c.check(config);
}

const InstallConfig kDefaults;

// Compares only what to_json writes, so members it leaves out (auto_authorize, and report_info
// while unset) are not covered by this check.
void ExpectDefaults(const InstallConfig& c) {
  json a, b;
  to_json(a, c);
  to_json(b, kDefaults);
  EXPECT_EQ(a, b);
}

// The table fixes the rules for each field kind. The 64-bit channel cuts in-range floats toward
// zero and wraps negative integers (-1 becomes UINT64_MAX), but throws on booleans, oversized
// floats and negative floats. Text fields throw on null or numbers. A non-object top level and
// unknown keys leave every written member at its default.
INSTANTIATE_TEST_SUITE_P(
    Keys, FromJsonTable,
    ::testing::Values(
        FromJsonCase{"big_channel", R"({"channel_id":2304000000})", false,
                     [](const InstallConfig& c) { EXPECT_EQ(*c.channel_id, 2304000000u); }},
        FromJsonCase{"float_channel_is_cut", R"({"channel_id":2000.9})", false,
                     [](const InstallConfig& c) { EXPECT_EQ(*c.channel_id, 2000u); }},
        FromJsonCase{"negative_channel_wraps", R"({"channel_id":-1})", false,
                     [](const InstallConfig& c) { EXPECT_EQ(*c.channel_id, UINT64_MAX); }},
        FromJsonCase{"bool_channel", R"({"channel_id":true})", true, nullptr},
        FromJsonCase{"float_channel_too_big", R"({"channel_id":1e30})", true, nullptr},
        FromJsonCase{"negative_float_channel", R"({"channel_id":-5.5})", true, nullptr},
        FromJsonCase{"string_build_id", R"({"build_id":"7"})", true, nullptr},
        FromJsonCase{"int32_cut", R"({"client_type":4294967297,"install_mode":2.7,"pullup_type":-3})", false,
                     [](const InstallConfig& c) {
                       // 4294967297 is 2^32 + 1; the int32 fields keep its low 32 bits, giving 1,
                       // instead of throwing.
                       EXPECT_EQ(*c.client_type, 1);
                       EXPECT_EQ(*c.install_mode, 2);
                       EXPECT_EQ(*c.pullup_type, -3);
                     }},
        FromJsonCase{"bool_int32", R"({"app_type":false})", true, nullptr},
        FromJsonCase{"float_int32_out_of_range", R"({"install_priority":3e9})", true, nullptr},
        FromJsonCase{"ctrl_code_true", R"({"ctrl_code":true,"create_desktop_link":false})", false,
                     [](const InstallConfig& c) {
                       // Unlike the channel and int32 fields, these unsigned flags take JSON
                       // booleans: true reads as 1 and false as 0.
                       EXPECT_EQ(*c.ctrl_code, 1u);
                       EXPECT_EQ(*c.create_desktop_link, 0u);
                     }},
        FromJsonCase{"uint32_float_out_of_range", R"({"auto_start_market":-1.0})", true, nullptr},
        FromJsonCase{"null_text", R"({"version":null})", true, nullptr},
        FromJsonCase{"number_text", R"({"app_id":5})", true, nullptr},
        FromJsonCase{"carousel_not_array", R"({"carousel_image_url":"a"})", true, nullptr},
        FromJsonCase{"carousel_item_not_text", R"({"carousel_image_url":["a",1]})", true, nullptr},
        FromJsonCase{"texts_and_list",
                     R"({"app_id":"com.x","display_name":"X","carousel_image_url":["u1","u2"],"source_trace":"RuzidEzo"})",
                     false,
                     [](const InstallConfig& c) {
                       EXPECT_EQ(*c.app_id, "com.x");
                       EXPECT_EQ(*c.display_name, "X");
                       EXPECT_EQ(c.carousel_image_url->size(), 2u);
                       EXPECT_EQ(*c.source_trace, "RuzidEzo");
                     }},
        FromJsonCase{"report_info_any", R"({"report_info":[1,{"a":null}]})", false,
                     [](const InstallConfig& c) { EXPECT_EQ(*c.report_info, json::parse(R"([1,{"a":null}])")); }},
        FromJsonCase{"unknown_keys_ignored", R"({"auto_authorize":1,"nope":[]})", false, ExpectDefaults},
        FromJsonCase{"top_level_array", R"([{"channel_id":5}])", false, ExpectDefaults},
        FromJsonCase{"top_level_number", "42", false, ExpectDefaults},
        FromJsonCase{"keys_before_error_kept", R"({"channel_id":7,"version":null,"ctrl_code":4})", true,
                     [](const InstallConfig& c) {
                       // Key order in the text does not decide this, because nlohmann::json keeps
                       // keys sorted and ctrl_code sorts before version. from_json reads in its
                       // own fixed order and stops at the throw on version, keeping channel_id but
                       // never reaching ctrl_code.
                       EXPECT_EQ(*c.channel_id, 7u);
                       EXPECT_EQ(*c.ctrl_code, 0u);  // read after "version"
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// The type error's message must name both the expected kind and the actual one.
TEST(InstallConfig, TypeErrorTextNamesTheKind) {
  InstallConfig config;
  try {
    from_json(json::parse(R"({"version":null})"), config);
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
  }
}

TEST(InstallConfig, DefaultRecordWritesNineteenMembers) {
  json j;
  to_json(j, InstallConfig{});
  EXPECT_EQ(j.size(), 19u);
  EXPECT_FALSE(j.contains("auto_authorize"));
  EXPECT_FALSE(j.contains("report_info"));
  EXPECT_EQ(j["carousel_image_url"], json::array());
  EXPECT_EQ(j.dump(),
            R"({"app_id":"","app_pullup_type":0,"app_type":0,"auto_start_market":1,"build_id":0,)"
            R"("carousel_image_url":[],"channel_id":2000,"client_pseudo_protocol":"","client_type":-1,)"
            R"("create_desktop_link":1,"create_start_menu_link":1,"ctrl_code":0,"display_name":"",)"
            R"("install_mode":0,"install_priority":0,"kestrim_main_version":"1.0.0.0","pullup_type":1,)"
            R"("source_trace":"","version":"1.0.0.0"})");
}

TEST(InstallConfig, RoundTripKeepsValuesAndTypes) {
  InstallConfig in;
  in.channel_id = 18446744073709551615ull;
  in.client_type = -2;
  in.report_info = json{{"k", "v"}};
  in.auto_authorize = 1;
  json j;
  to_json(j, in);
  // The largest 64-bit value must stay an unsigned JSON number, and a negative int32 a signed
  // integer.
  EXPECT_TRUE(j["channel_id"].is_number_unsigned());
  EXPECT_TRUE(j["client_type"].is_number_integer());
  InstallConfig out;
  from_json(j, out);
  EXPECT_EQ(*out.channel_id, *in.channel_id);
  EXPECT_EQ(*out.client_type, -2);
  EXPECT_EQ(*out.report_info, *in.report_info);
  EXPECT_EQ(*out.auto_authorize, 0u);  // never written, never read
}

// 6 is binary 110, so bits 2 and 4 give is_show_progress and is_relate_engine. 1 | 8 = 9 sets only
// is_request_envtest, so bit 1 maps to it and bit 8 to none of the three.
TEST(InstallConfig, CheckEnvFlagsFromFlagsWord) {
  const CheckEnvFlags f = MakeCheckEnvFlags(6);
  EXPECT_TRUE(f.is_show_progress);
  EXPECT_TRUE(f.is_relate_engine);
  EXPECT_FALSE(f.is_request_envtest);
  json j;
  to_json(j, MakeCheckEnvFlags(1 | 8));
  EXPECT_EQ(j.dump(), R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})");
}

}  // namespace
