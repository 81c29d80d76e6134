#include "installer/services/launch_market.h"

#include <fmt/format.h>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/packet.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/process/launch.h"
#include "base/process/process_lookup.h"
#include "base/text/url.h"
#include "installer/global_config.h"
#include "platform/process/launch.h"
#include "kits/jsonio/bounded_parse.h"

using nlohmann::json;

namespace {

// The same name finds a running store and names the program started from the store component
// folder.
constexpr char kStoreExe[] = "KestrimStore.exe";

// Keys set on top of the extra info; a value that is not null or an object stays as it is.
std::string ExtraInfoWith(const json& keys) {
  json extra = GetExtraInfo();
  try {
    // Given keys replace existing ones: {"source":"ad","x":1} with source "installer" becomes
    // {"source":"installer","x":1}, and a null extra becomes an object of just these keys.
    for (auto& [key, value] : keys.items()) extra[key] = value;
  } catch (const json::exception& e) {
    base::WriteLogLine("json insert fail, message: {}", e.what());
  }
  return ipc::CompactJson(extra);
}

std::string FlagsJson() { return ipc::CompactJson(json(GetCheckEnvFlags())); }

void MergeInto(json& target, const json& patch) {
  for (auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    // Only object-into-object goes deeper; anything else replaces whole. E.g. {"a":{"x":1,"y":2}}
    // merged with {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}.
    if (it != target.end() && it->is_object() && value.is_object()) {
      MergeInto(*it, value);
    } else {
      target[key] = value;
    }
  }
}

const InstallConfig& Settings() { return GetGlobalConfig().install_config; }

// The store reads its query values URL-decoded; encoding keeps a "&", "#" or "=" inside a value
// from changing the command. Plain ids (letters, digits, "-._~") read the same either way.
std::string Enc(const std::string& value) { return base::UrlEncode(value); }

// An unset pull-up type counts as 1, the only value for which the launch wrappers start the store
// without its silent option.
int32_t PullupType() { return Settings().pullup_type.value_or(1); }

}  // namespace

json GetExtraInfo() {
  const std::string& text = GetGlobalConfig().install_source;
  // Empty text is not parsed at all; it, unreadable text, a non-object or a missing key all give
  // null.
  if (text.empty()) return nullptr;
  try {
    json install = jsonio::ParseBounded(text);
    if (!install.is_object()) return nullptr;
    auto it = install.find("extra_info");
    if (it == install.end()) return nullptr;
    return *it;
  } catch (const json::exception& e) {
    base::WriteLogLine("json parse fail, message: {}", e.what());
    return nullptr;
  }
}

std::string GetApkChannel() {
  const json extra = GetExtraInfo();
  if (!extra.is_object()) return "";
  auto it = extra.find("apk_channel");
  if (it == extra.end()) return "";
  try {
    return it->get<std::string>();
  } catch (const json::exception& e) {
    base::WriteLogLine("json parse fail, message: {}", e.what());
    return "";
  }
}

std::string GetReportInfo() {
  json info = GetCheckEnvFlags();
  const std::string& text = GetGlobalConfig().install_source;
  try {
    json install = jsonio::ParseBounded(text);
    if (install.is_object()) {
      auto it = install.find("report_info");
      if (it != install.end()) {
        if (!it->is_object()) {
          // A non-object report_info is raised as a type error so it takes the log path below,
          // leaving info as the flags alone.
          throw json::type_error::create(302, std::string("type must be object, but is ") + it->type_name(), &*it);
        }
        // Install-text values win over flags with the same key, nested objects merged key by key.
        MergeInto(info, *it);
      }
    }
  } catch (const json::exception& e) {
    base::WriteLogLine("json parse fail, message: {}", e.what());
  }
  return ipc::CompactJson(info);
}

std::string MakeInstallAppCommand(bool show_env_check) {
  const InstallConfig& s = Settings();
  // silent is fixed at 1 here, and report_info carries only the flags, not GetReportInfo's merged
  // text.
  return fmt::format(
      "kestrim://app/installAndNoticeDownloader?rjf_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}",
      s.channel_id.value_or(0), Enc(s.app_id.value_or("")), s.app_type.value_or(0), Enc(GetApkChannel()),
      s.client_type.value_or(-1), Enc(ExtraInfoWith({{"source", "installer"}, {"show_env_check", show_env_check}})),
      Enc(FlagsJson()));
}

std::string MakeWithAppCommand() {
  const InstallConfig& s = Settings();
  const CheckEnvFlags flags = GetCheckEnvFlags();
  // E.g. an unset pull-up type with both flags false gives silent=0; type 2 or either flag gives
  // 1.
  const int silent = (PullupType() == 2 || flags.is_relate_engine || flags.is_show_progress) ? 1 : 0;
  return fmt::format(
      "kestrim://app/callAppAutoAdaptiveEnv?rjf_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}",
      s.channel_id.value_or(0), Enc(s.app_id.value_or("")), s.app_type.value_or(0),
      Enc(ExtraInfoWith({{"source", "installer"}})), Enc(GetReportInfo()), silent, s.app_pullup_type.value_or(2),
      s.client_type.value_or(-1), Enc(GetGlobalConfig().window_config));
}

std::string MakeWindowActiveCommand() {
  const InstallConfig& s = Settings();
  // silent is 1 for any pull-up type but 1, so an unset one gives 0.
  return fmt::format("kestrim://client/windowActive?rjf_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     s.channel_id.value_or(0), Enc(GetReportInfo()), PullupType() != 1 ? 1 : 0,
                     s.client_type.value_or(-1));
}

std::string MakeOpenDeviceCheckCommand() {
  return fmt::format("kestrim://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}", "false",
                     "installer", Enc(Settings().app_id.value_or("")), 1, Enc(FlagsJson()));
}

std::map<std::string, std::string> StoreLaunchOptions(const std::string& command, bool silent) {
  std::map<std::string, std::string> options{{"from", "1002"}, {"pseudo-protocol", command}};
  // silent is a bare option with an empty value; being a std::map, the options come out ordered by
  // key.
  if (silent) options["silent"] = "";
  return options;
}

bool LaunchMarketEx(const std::string& command, bool silent) {
  if (base::FindProcessId(kStoreExe) != 0) {
    // A running store gets only the command; the silent argument matters only when a new store is
    // started.
    auto packet = MakeIpcPacket(ipc::kAppStore, ipc::kMsgPseudoProtocol, json{{"content", command}}, true);
    if (IpcSend(packet, true)) return true;
    base::WriteLogLine("ipc pseudo protocol fail, protocol_string: {}", command);
  }
  const auto folder = base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true);
  const auto options = StoreLaunchOptions(command, silent);
  uint32_t result = 2;  // no folder: the store cannot be there
  if (!folder.empty()) {
    platform::process::LaunchOptions launch;
    launch.program = (folder / kStoreExe).string();
    launch.args = base::BuildArgv(options);
    launch.as_interactive_user = true;  // the store is the user's program, never root's
    result = platform::process::Launch(launch).error;  // not waited for: the reaper takes it
  }
  if (result != 0) {
    base::WriteLogLine("execute store fail, error_code: {}, protocol_string: {}", result, command);
  }
  return result == 0;
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const std::string command = MakeInstallAppCommand(show_env_check);
  base::WriteLogLine("send install app protocol {}", command);
  return LaunchMarketEx(command, PullupType() != 1);
}

bool LaunchMarketWithApp(std::string& command) {
  // The command is written to the caller's string before delivery, so it is there even when
  // delivery fails.
  command = MakeWithAppCommand();
  return LaunchMarketEx(command, PullupType() != 1);
}

bool LaunchMarketWindowActive(std::string& command) {
  command = MakeWindowActiveCommand();
  return LaunchMarketEx(command, PullupType() != 1);
}

// Passes silent unconditionally, unlike the other wrappers.
bool LaunchMarketOpenDeviceCheck() { return LaunchMarketEx(MakeOpenDeviceCheckCommand(), true); }
