// The continue-install task: the install settings left for the next logon when the store's
// environment check has not reported back yet ("task.json" in "continue_install_task" of the
// data root), and the logon auto-start entry that runs the launcher with
// "auto-continue-install" (the Run value "KestrimInstaller" plus an XDG autostart entry).
//
// The task file is written to a fresh name (O_EXCL, O_NOFOLLOW) and renamed into place; a task
// file that is not a regular file of this process's user, is writable by others or is too
// large counts as no task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct ContinueInstallTaskInfo {
  int32_t count = 0;
  std::string installer_param;
  std::string display_name;
  uint32_t timestamp = 0;
};

void to_json(nlohmann::json& j, const ContinueInstallTaskInfo& task);
// Throws nlohmann::json::exception; counts and time stamps take any number or a boolean.
void from_json(const nlohmann::json& j, ContinueInstallTaskInfo& task);

inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValueName[] = "KestrimInstaller";
inline constexpr char kAutostartEntryName[] = "KestrimInstaller.desktop";
inline constexpr std::size_t kMaxTaskFileBytes = 1024 * 1024;

// "<data root>/continue_install_task/task.json".
std::filesystem::path ContinueInstallTaskPath();

void SaveContinueInstallTaskInfo(const ContinueInstallTaskInfo& task);
// The Run value and the autostart entry, both running the launcher of the store client.
void SetInstallerAutoStart();
// The saved task, or nothing.
std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo();
// Removes the Run value, the autostart entry and the task file, and reports it.
void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code);

// "auto_continue_install" with the action, result, count and extra code.
void ReportAutoContinueInstall(int32_t action, int32_t result, const std::string& installer_param, int32_t count,
                               int32_t extra_code);
