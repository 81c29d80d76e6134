/*
 * Converts between the installer's in-process values (GlobalConfig, WindowFacts, notices, app
 * states, the support group, carousel pictures, folder checks, start choices) and JSON records
 * passed over the UI link. Each builder tags its record with a "kind" and writes every field. Each
 * reader takes fields one at a time through Optional and Value, so a field that is missing, null
 * or of the wrong type turns into a default or an absent optional instead of an error. The
 * adopting readers overwrite the GlobalConfig they are given. ChoicesFromRecord alone is strict:
 * the start record is refused whole when any field fails its bounds.
 */
#include "installer/frontend/window_records.h"

#include <limits>

#include "installer/install_config.h"
#include "installer/services/ui_link.h"

namespace window_records {
namespace {

using nlohmann::json;

// Absent, null and unconvertible all give nullopt. For example, "code": "7" is refused because
// nlohmann does not turn a string into a number, so a mistyped field reads as missing instead of
// throwing.
template <typename T>
std::optional<T> Optional(const json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The fallback is a value-initialised T (0, false or an empty string), so a record without "flags"
// sets the flags to 0.
template <typename T>
T Value(const json& record, const char* name, T fallback = {}) {
  return Optional<T>(record, name).value_or(std::move(fallback));
}

// An unset optional leaves the key out altogether. The reader's Optional then sees it as absent
// and gives nullopt again, so set and unset survive the round trip.
template <typename T>
void Put(json& record, const char* name, const std::optional<T>& value) {
  if (value) record[name] = *value;
}

// A 0/1 option of the window.
std::optional<uint32_t> Option(const json& record, const char* name) {
  // A value that ui_link::IntField refuses for the bounds 0 and 1 makes the whole option absent,
  // and that in turn makes ChoicesFromRecord reject the record.
  const auto value = ui_link::IntField(record, name, 0, 1);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

// Values the reader must rebuild are sent as plain data. An unset auto_authorize is sent as 0,
// atomics are read once here, and the carousel is sent as its bare image list (its kind wrapper is
// dropped).
json WindowRecord(GlobalConfig& config, const WindowFacts& facts) {
  json settings;
  to_json(settings, config.install_config);
  return {{"kind", "window"},
          {"install_config", settings},
          {"auto_authorize", config.install_config.auto_authorize.value_or(0)},
          {"flags", config.flags},
          {"continue_count", config.continue_count},
          {"from", config.from},
          {"sdk_product", config.sdk_product},
          {"install_ui", config.install_ui},
          {"install_action", config.install_action},
          {"engine_type", config.engine_type},
          {"merged_install_source", config.merged_install_source},
          {"resume_or_app_source", config.resume_or_app_source},
          {"install_dir", config.install_dir.Get().string()},
          {"rjf_installed", config.IsRjfInstalled()},
          {"installed_fully", config.IsInstalledFully()},
          {"error_code", config.error_code.load()},
          {"carousel", CarouselRecord(config.carousel_images.Get())["images"]},
          {"title", facts.title},
          {"app_icon", facts.app_icon},
          {"has_flow", facts.has_flow},
          {"lite_client", facts.lite_client},
          {"env_check_supported", facts.env_check_supported},
          {"feedback_group", GroupRecord(facts.feedback_group)}};
}

WindowFacts AdoptWindowRecord(const json& record, GlobalConfig& config) {
  // A settings value that is not an object is ignored. A from_json failure is swallowed, so the
  // fields after it are still adopted.
  if (const auto settings = record.find("install_config"); settings != record.end() && settings->is_object()) {
    try {
      from_json(*settings, config.install_config);
    } catch (const json::exception&) {
    }
  }
  // Set only by the command line, so not part of the settings' JSON.
  config.install_config.auto_authorize = Value<uint32_t>(record, "auto_authorize");
  // Every field below is overwritten: a missing one becomes its zero or empty default rather than
  // keeping the earlier value.
  config.flags = Value<uint32_t>(record, "flags");
  config.continue_count = Value<int32_t>(record, "continue_count");
  config.from = Value<int32_t>(record, "from");
  config.sdk_product = Value<std::string>(record, "sdk_product");
  config.install_ui = Value<int32_t>(record, "install_ui");
  config.install_action = Value<int32_t>(record, "install_action");
  config.engine_type = Value<int32_t>(record, "engine_type");
  config.merged_install_source = Value<std::string>(record, "merged_install_source");
  config.resume_or_app_source = Value<bool>(record, "resume_or_app_source");
  config.install_dir.Set(Value<std::string>(record, "install_dir"));
  // Both install-state flags are passed in one call, so the config takes them together.
  config.AdoptInstallState(Value<bool>(record, "rjf_installed"), Value<bool>(record, "installed_fully"));
  config.error_code = Value<int32_t>(record, "error_code");
  // The bare list sent by WindowRecord is wrapped under "images" again, the shape
  // CarouselFromRecord reads; a "carousel" that is not an array yields no images.
  config.carousel_images.Set(CarouselFromRecord({{"images", record.value("carousel", json::array())}}));
  WindowFacts facts;
  facts.title = Value<std::string>(record, "title");
  facts.app_icon = Value<std::string>(record, "app_icon");
  facts.has_flow = Value<bool>(record, "has_flow");
  facts.lite_client = Value<bool>(record, "lite_client");
  facts.env_check_supported = Value<bool>(record, "env_check_supported");
  // Without "feedback_group" the group is read from an empty object, giving an empty number and
  // link.
  facts.feedback_group = GroupFromRecord(record.value("feedback_group", json::object()));
  return facts;
}

// Each notice also carries the config's current error code and duration ticks, and
// AdoptNoticeRecord writes them into the reader's config, so those values travel with the flow's
// notices.
json NoticeRecord(const InstallNotice& notice, const GlobalConfig& config, std::size_t components) {
  json record = {{"kind", "notice"},
                 {"code", notice.code},
                 {"error_code", config.error_code.load()},
                 {"duration_ticks", config.duration_ticks.load()},
                 {"components", components}};
  // The component type is sent as its integer value and cast back to ComponentType by the reader.
  if (notice.type) record["type"] = static_cast<int32_t>(*notice.type);
  Put(record, "percent", notice.percent);
  Put(record, "count", notice.count);
  Put(record, "message", notice.message);
  return record;
}

// The components count is returned through the out-parameter and is 0 when the field is missing.
InstallNotice AdoptNoticeRecord(const json& record, GlobalConfig& config, std::size_t& components) {
  InstallNotice notice;
  notice.code = Value<int32_t>(record, "code");
  if (const auto type = Optional<int32_t>(record, "type")) notice.type = static_cast<ComponentType>(*type);
  notice.percent = Optional<double>(record, "percent");
  notice.count = Optional<uint64_t>(record, "count");
  notice.message = Optional<std::string>(record, "message");
  config.error_code = Value<int32_t>(record, "error_code");
  config.duration_ticks = Value<int64_t>(record, "duration_ticks");
  components = Value<std::size_t>(record, "components");
  return notice;
}

// The seven plain fields are always written; app_type, engine_name and error_code only when set,
// so the reader keeps them unset.
json AppStateRecord(const InstallerAppInstallState& state) {
  json record = {{"kind", "app_state"},
                 {"app_id", state.app_id},
                 {"state", state.state},
                 {"progress", state.progress},
                 {"completed_size", state.completed_size},
                 {"total_size", state.total_size},
                 {"download_speed", state.download_speed},
                 {"is_installing_engine", state.is_installing_engine}};
  Put(record, "app_type", state.app_type);
  Put(record, "engine_name", state.engine_name);
  Put(record, "error_code", state.error_code);
  return record;
}

// Missing string fields read as empty strings and is_installing_engine as false.
InstallerAppInstallState AppStateFromRecord(const json& record) {
  InstallerAppInstallState state;
  state.app_id = Value<std::string>(record, "app_id");
  state.state = Value<std::string>(record, "state");
  state.progress = Value<std::string>(record, "progress");
  state.completed_size = Value<std::string>(record, "completed_size");
  state.total_size = Value<std::string>(record, "total_size");
  state.download_speed = Value<std::string>(record, "download_speed");
  state.is_installing_engine = Value<bool>(record, "is_installing_engine");
  state.app_type = Optional<int32_t>(record, "app_type");
  state.engine_name = Optional<std::string>(record, "engine_name");
  state.error_code = Optional<int32_t>(record, "error_code");
  return state;
}

json GroupRecord(const data::PellowGroupCfg& group) {
  return {{"kind", "feedback_group"}, {"number", group.number}, {"link", group.link}};
}

// A non-object record yields an empty number and link, because find on it finds nothing.
data::PellowGroupCfg GroupFromRecord(const json& record) {
  data::PellowGroupCfg group;
  group.number = Value<std::string>(record, "number");
  group.link = Value<std::string>(record, "link");
  return group;
}

json CarouselRecord(const std::vector<CarouselImage>& images) {
  json list = json::array();
  for (const CarouselImage& image : images) {
    list.push_back({{"state", image.state}, {"url", image.url}, {"path", image.path.string()}});
  }
  return {{"kind", "carousel"}, {"images", std::move(list)}};
}

// Entries that are not objects are skipped. For example, [1, {"url": "a"}] gives one image with
// state 0, url "a" and an empty path.
std::vector<CarouselImage> CarouselFromRecord(const json& record) {
  std::vector<CarouselImage> images;
  const auto list = record.find("images");
  if (list == record.end() || !list->is_array()) return images;
  for (const json& entry : *list) {
    if (!entry.is_object()) continue;
    images.push_back({Value<int32_t>(entry, "state"), Value<std::string>(entry, "url"), Value<std::string>(entry, "path")});
  }
  return images;
}

// Without a check, only "usable": false is sent. The reader turns that, or a missing "usable",
// back into nullopt.
json FolderCheckRecord(const std::optional<FolderCheck>& check) {
  if (!check) return {{"kind", "folder_checked"}, {"usable", false}};
  return {{"kind", "folder_checked"},
          {"usable", true},
          {"install_dir", check->install_dir.string()},
          {"advice", static_cast<int>(check->advice)},
          {"letter", check->letter},
          {"ssd", check->ssd}};
}

std::optional<FolderCheck> FolderCheckFromRecord(const json& record) {
  if (!Value<bool>(record, "usable")) return std::nullopt;
  FolderCheck check;
  check.install_dir = Value<std::string>(record, "install_dir");
  // The advice is sent as an int and cast back without a range check.
  check.advice = static_cast<FolderCheck::Advice>(Value<int>(record, "advice"));
  check.letter = Value<std::string>(record, "letter");
  check.ssd = Value<std::string>(record, "ssd");
  return check;
}

// The two bool choices are sent as 1 or 0 because ChoicesFromRecord reads every choice through
// Option, which takes only the integers 0 and 1; true or false would be refused.
json StartRecord(const WindowChoices& choices) {
  json record = {{"kind", "start"},
                 {"install_dir", choices.install_dir.string()},
                 {"create_desktop_link", choices.create_desktop_link},
                 {"create_start_menu_link", choices.create_start_menu_link},
                 {"auto_start_market", choices.auto_start_market},
                 {"desktop_link_checked", choices.desktop_link_checked ? 1 : 0},
                 {"agreement_accepted", choices.agreement_accepted ? 1 : 0}};
  Put(record, "hwnd", choices.hwnd);
  return record;
}

// All six fields are required and checked before anything is kept, so one bad field, such as
// "auto_start_market": 2 or an install_dir over kMaxPath, rejects the whole start.
std::optional<WindowChoices> ChoicesFromRecord(const json& record) {
  WindowChoices choices;
  const auto dir = ui_link::StringField(record, "install_dir", kMaxPath);
  const auto desktop = Option(record, "create_desktop_link");
  const auto menu = Option(record, "create_start_menu_link");
  const auto autostart = Option(record, "auto_start_market");
  const auto checked = Option(record, "desktop_link_checked");
  const auto accepted = Option(record, "agreement_accepted");
  if (!dir || !desktop || !menu || !autostart || !checked || !accepted) return std::nullopt;
  choices.install_dir = *dir;
  choices.create_desktop_link = *desktop;
  choices.create_start_menu_link = *menu;
  choices.auto_start_market = *autostart;
  choices.desktop_link_checked = *checked != 0;
  choices.agreement_accepted = *accepted != 0;
  // hwnd may be left out, but when the key is present it must pass the int32 bounds. For example,
  // 2147483648 rejects the whole record.
  if (record.contains("hwnd")) {
    const auto hwnd = ui_link::IntField(record, "hwnd", std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max());
    if (!hwnd) return std::nullopt;
    choices.hwnd = static_cast<int32_t>(*hwnd);
  }
  return choices;
}

}  // namespace window_records
