// The continue-install task: the install settings left for the next logon when the store's
// environment check has not reported back yet.
//
// Only what start-up uses is here so far; the task file and the Run value come with the
// install window's completion step. Until then no task is ever found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ContinueInstallTaskInfo {
  int32_t count = 0;
  std::string installer_param;
  std::string display_name;
  uint32_t timestamp = 0;
};

// The saved task, or nothing.
std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo();

// Removes the Run value and the task file, and reports it.
void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code);

// "auto_continue_install" with the action, result, count and extra code.
void ReportAutoContinueInstall(int32_t action, int32_t result, const std::string& installer_param, int32_t count,
                               int32_t extra_code);
