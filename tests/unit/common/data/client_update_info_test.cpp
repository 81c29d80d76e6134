/*
 * Tests of reading and writing the client update info through nlohmann::json. Two builders make a
 * valid reply and apply per-test changes, where a null value removes the key. ReadError turns a
 * thrown read into its message, so one table can list both accepted inputs and the error text
 * expected for rejected ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"

namespace {

using nlohmann::json;

// Starts from a complete, valid component. For example, {{"md5", nullptr}} drops md5, and
// {{"size", 1.5}} replaces size.
json Component(json changes) {
  json c = {{"size", 10}, {"type", 1}, {"name", "Kestrim"}, {"url", "https://dl.example/k.7z"},
            {"md5", "ABC"}, {"version", "1.2"}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) c.erase(key);
    else c[key] = value;
  }
  return c;
}

// extra applies the same rules at the top level, so {{"version", nullptr}} removes version.
json Info(json components, json extra = json::object()) {
  json j = {{"version", "5.0"}, {"components", std::move(components)}};
  for (auto& [key, value] : extra.items()) {
    if (value.is_null()) j.erase(key);
    else j[key] = value;
  }
  return j;
}

// The read's error text, empty when it succeeds.
std::string ReadError(const json& j) {
  try {
    (void)j.get<data::ClientUpdateInfo>();
    return {};
  } catch (const std::exception& e) {
    // Any std::exception counts, including the nlohmann type errors whose text the table matches.
    return e.what();
  }
}

TEST(ClientUpdateInfoJson, ReadRules) {
  struct Case {
    const char* what;
    json input;
    std::string error;  // a part of the error text; empty: the read succeeds
  };
  // Built with an explicit length of 3 so the NUL stays inside the name.
  const std::string kNul("a\0b", 3);
  // Errors are matched by substring, so each expected text is only a fragment of the message. An
  // empty component list is accepted at this layer.
  const std::vector<Case> cases = {
      {"plain", Info({Component({})}), ""},
      {"empty component list reads (the request judges it)", Info(json::array()), ""},
      {"fractional size", Info({Component({{"size", 1.5}})}), ""},
      {"missing md5 names the key", Info({Component({{"md5", nullptr}})}), "md5"},
      {"exp_id as a number", Info({Component({})}, {{"exp_id", 7}}), "type must be string, but is number"},
      {"version missing", Info({Component({})}, {{"version", nullptr}}), "version"},
      {"components not an array", Info(json::object()), "type must be array, but is object"},
      {"size as a string", Info({Component({{"size", "10"}})}), "type must be number, but is string"},
      {"negative size", Info({Component({{"size", -1}})}), "size out of range"},
      {"size beyond 64 bits", Info({Component({{"size", 1e30}})}), "size out of range"},
      {"type beyond 32 bits", Info({Component({{"type", 3000000000u}})}), "type out of range"},
      {"empty name", Info({Component({{"name", ""}})}), "invalid component name"},
      {"dot", Info({Component({{"name", "."}})}), "invalid component name"},
      {"dot dot", Info({Component({{"name", ".."}})}), "invalid component name"},
      {"slash", Info({Component({{"name", "../../etc"}})}), "invalid component name"},
      {"backslash", Info({Component({{"name", "a\\b"}})}), "invalid component name"},
      {"NUL", Info({Component({{"name", kNul}})}), "invalid component name"},
      {"dots inside a name are fine", Info({Component({{"name", "Kestrim..v2"}})}), ""},
  };
  for (const Case& c : cases) {
    const std::string error = ReadError(c.input);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST(ClientUpdateInfoJson, ValuesAndWriting) {
  // Fractional values are truncated: size 1.5 reads as 1, and type 2.9 reads as 2, which is
  // kEngine.
  const auto info = Info({Component({{"size", 1.5}, {"type", 2.9}}), Component({{"name", "Engine"}})})
                        .get<data::ClientUpdateInfo>();
  EXPECT_EQ(info.version, "5.0");
  EXPECT_FALSE(info.exp_id.has_value());
  ASSERT_EQ(info.components.size(), 2u);
  EXPECT_EQ(info.components[0].size, 1u);
  EXPECT_EQ(info.components[0].type, ComponentType::kEngine);
  EXPECT_EQ(info.components[1].name, "Engine");  // reply order kept

  // Keys come out sorted because nlohmann::json objects are ordered maps by default. exp_id is
  // left out, not written as null, when it is unset.
  EXPECT_EQ(json(info).dump(),
            R"({"components":[{"md5":"ABC","name":"Kestrim","size":1,"type":2,"url":"https://dl.example/k.7z",)"
            R"("version":"1.2"},{"md5":"ABC","name":"Engine","size":10,"type":1,"url":"https://dl.example/k.7z",)"
            R"("version":"1.2"}],"version":"5.0"})");

  data::ClientUpdateInfo with_exp = info;
  with_exp.exp_id = "e1";
  // 2^63 does not fit a signed 64-bit integer, so it must be written as an unsigned JSON number to
  // survive the round trip.
  with_exp.components[0].size = 1ull << 63;
  const json written = with_exp;
  EXPECT_EQ(written["exp_id"], "e1");
  EXPECT_TRUE(written["components"][0]["size"].is_number_unsigned());
  // Reading back what was written yields the same JSON, exp_id included.
  EXPECT_EQ(json(written.get<data::ClientUpdateInfo>()), written);
}

}  // namespace
