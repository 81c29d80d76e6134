/*
 * Start-up hooks for the saved continue-install task. Lookup always returns nothing and removal
 * does nothing. ReportAutoContinueInstall sends one "auto_continue_install" event.
 */
#include "installer/tool/auto_continue_install.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/log/logger.h"
#include "base/system/module.h"
#include "report/reporter.h"

std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo() { return std::nullopt; }

void RemoveContinueInstallTask(const std::string&, int32_t, int32_t) {}

void ReportAutoContinueInstall(int32_t action, int32_t result, const std::string& installer_param, int32_t count,
                               int32_t extra_code) {
  // Stays empty when installer_param is not JSON, lacks "app_id" or holds a non-string there; each
  // of these throws a json exception, which is logged, and the event is still sent.
  std::string package;
  try {
    package = nlohmann::json::parse(installer_param).at("app_id").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    base::WriteLogLine("auto continue install. report. parse json failed e:{}", e.what());
  }
  // proc_name is the program file's name without its extension, for example "setup" for
  // "setup.exe".
  kestrim_report::Reporter::Instance().Report(
      "auto_continue_install", {{"action", std::to_string(action)},
                                {"result", std::to_string(result)},
                                {"proc_name", std::filesystem::path(base::GetModuleFileNameOnly()).stem().string()},
                                {"from_source", installer_param},
                                {"count", std::to_string(count)},
                                {"pkgname", package},
                                {"extra_code", std::to_string(extra_code)}});
}
