/*
 * Converts the install settings record to and from JSON. from_json reads key by key through
 * ReadKey: an absent key keeps the field as it was, and the first value of the wrong kind throws
 * type_error 302. Integers are cast into the field's width and fractions are cut. to_json writes
 * only fields that hold a value. MakeCheckEnvFlags takes three bits of the flags word, and its
 * JSON form gives them the names peers read.
 */
#include "installer/install_config.h"

#include "kits/jsonio/json_number.h"

namespace {

using nlohmann::json;

// The message reads, for example, "type must be number, but is string", and the error points at
// the offending value.
[[noreturn]] void TypeError(const json& value, const char* wanted) {
  throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(), &value);
}

// The install settings come from the trailer the maker writes, or from a saved task: integers
// are taken as a plain cast would take them (wrapping into the field) and fractions are cut, as
// the settings have always been read; a float outside the field cannot be cast and is refused.
// Switches ("flag" fields) also take true/false.
constexpr jsonio::NumberPolicy kSettingNumber{jsonio::Fractions::kTruncate, jsonio::Overflow::kWrapIntegers,
                                              jsonio::Booleans::kRefuse};
constexpr jsonio::NumberPolicy kSettingFlag{jsonio::Fractions::kTruncate, jsonio::Overflow::kWrapIntegers,
                                            jsonio::Booleans::kAsZeroOrOne};

template <typename T>
T NumberAs(const json& value, jsonio::NumberPolicy policy = kSettingNumber) {
  const jsonio::NumberRead<T> read = jsonio::ReadInteger<T>(value, policy);
  if (read.fault == jsonio::NumberFault::kNotANumber) TypeError(value, "number");
  if (!read.ok()) throw json::type_error::create(302, "number out of range: " + value.dump(), &value);
  return read.value;
}

template <typename T>
T FlagNumberAs(const json& value) {
  return NumberAs<T>(value, kSettingFlag);
}

std::string TextOf(const json& value) {
  if (!value.is_string()) TypeError(value, "string");
  return value.get<std::string>();
}

std::vector<std::string> TextListOf(const json& value) {
  // Each item must be a string. The first one that is not throws before the field is assigned, so
  // the list is taken whole or not at all.
  if (!value.is_array()) TypeError(value, "array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) out.push_back(TextOf(item));
  return out;
}

template <typename T, typename Read>
void ReadKey(const json& j, const char* key, std::optional<T>& field, Read read) {
  auto it = j.find(key);
  if (it != j.end()) field = read(*it);
}

}  // namespace

CheckEnvFlags MakeCheckEnvFlags(uint32_t flags) {
  return CheckEnvFlags{base::HasFlag(flags, base::kFlagShowProgress), base::HasFlag(flags, base::kFlagRelateEngine),
                       base::HasFlag(flags, base::kFlagRequestEnvTest)};
}

void from_json(const json& j, InstallConfig& c) {
  // Input that is not an object leaves every field as it was, without throwing.
  if (!j.is_object()) return;
  // Ids are read as uint64 and plain numbers as int32. Switches and ctrl_code are read as uint32
  // that also accept booleans.
  const auto u64 = [](const json& v) { return NumberAs<uint64_t>(v); };
  const auto i32 = [](const json& v) { return NumberAs<int32_t>(v); };
  const auto flag32 = [](const json& v) { return FlagNumberAs<uint32_t>(v); };
  ReadKey(j, "channel_id", c.channel_id, u64);
  ReadKey(j, "build_id", c.build_id, u64);
  ReadKey(j, "source_trace", c.source_trace, TextOf);
  ReadKey(j, "version", c.version, TextOf);
  ReadKey(j, "client_type", c.client_type, i32);
  ReadKey(j, "kestrim_main_version", c.kestrim_main_version, TextOf);
  ReadKey(j, "app_type", c.app_type, i32);
  ReadKey(j, "app_id", c.app_id, TextOf);
  ReadKey(j, "display_name", c.display_name, TextOf);
  ReadKey(j, "auto_start_market", c.auto_start_market, flag32);
  ReadKey(j, "create_desktop_link", c.create_desktop_link, flag32);
  ReadKey(j, "create_start_menu_link", c.create_start_menu_link, flag32);
  ReadKey(j, "client_pseudo_protocol", c.client_pseudo_protocol, TextOf);
  ReadKey(j, "carousel_image_url", c.carousel_image_url, TextListOf);
  ReadKey(j, "install_mode", c.install_mode, i32);
  ReadKey(j, "pullup_type", c.pullup_type, i32);
  ReadKey(j, "app_pullup_type", c.app_pullup_type, i32);
  ReadKey(j, "install_priority", c.install_priority, i32);
  // Taken as any JSON value, unchecked, null included.
  ReadKey(j, "report_info", c.report_info, [](const json& v) { return v; });
  ReadKey(j, "ctrl_code", c.ctrl_code, flag32);
}

void to_json(json& j, const InstallConfig& c) {
  // Starts from an empty object, so keys from an earlier value of `j` do not survive. A default
  // record writes every key except report_info, which starts unset.
  j = json::object();
  const auto put = [&j](const char* key, const auto& field) {
    if (field) j[key] = *field;
  };
  put("channel_id", c.channel_id);
  put("build_id", c.build_id);
  put("source_trace", c.source_trace);
  put("version", c.version);
  put("client_type", c.client_type);
  put("kestrim_main_version", c.kestrim_main_version);
  put("ctrl_code", c.ctrl_code);
  put("app_type", c.app_type);
  put("app_id", c.app_id);
  put("display_name", c.display_name);
  put("auto_start_market", c.auto_start_market);
  put("create_desktop_link", c.create_desktop_link);
  put("create_start_menu_link", c.create_start_menu_link);
  put("client_pseudo_protocol", c.client_pseudo_protocol);
  put("carousel_image_url", c.carousel_image_url);
  put("install_mode", c.install_mode);
  put("pullup_type", c.pullup_type);
  put("app_pullup_type", c.app_pullup_type);
  put("install_priority", c.install_priority);
  put("report_info", c.report_info);
}

void to_json(json& j, const CheckEnvFlags& f) {
  // Fixed key names, with all three written every time.
  j = json::object();
  j["is_show_progress"] = f.is_show_progress;
  j["is_relate_engine"] = f.is_relate_engine;
  j["is_request_envtest"] = f.is_request_envtest;
}
