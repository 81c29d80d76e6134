// The hand-off to the store client ("KestrimStore.exe"): the "kestrim://" commands the installer
// sends, and their delivery as IPC message 10003 to a running store, or on the command line of
// a store started as the interactive user.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

// "extra_info" of the install text, of any JSON type; null when it has none or cannot be read.
nlohmann::json GetExtraInfo();
// "apk_channel" of the extra info when it is a string, else "".
std::string GetApkChannel();
// The check-environment flags, with the install text's "report_info" merged over them.
std::string GetReportInfo();

// The commands, without delivering them.
std::string MakeInstallAppCommand(bool show_env_check);
std::string MakeWithAppCommand();
std::string MakeWindowActiveCommand();
std::string MakeOpenDeviceCheckCommand();

// The store's options for a command: "from", "pseudo-protocol" and, when silent, "silent".
std::map<std::string, std::string> StoreLaunchOptions(const std::string& command, bool silent);

// True when a running store took the command over IPC, or a new store was started with it.
bool LaunchMarketEx(const std::string& command, bool silent);
bool LaunchMarketInstallApp(bool show_env_check);
bool LaunchMarketWithApp(std::string& command);
bool LaunchMarketWindowActive(std::string& command);
bool LaunchMarketOpenDeviceCheck();
