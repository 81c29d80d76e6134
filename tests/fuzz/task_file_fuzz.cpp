// The continue-install task file: typed as start-up reads it, written back, and its install
// parameter handled as the install text it becomes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/services/auto_continue_install.h"
#include "tests/fuzz/install_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ContinueInstallTaskInfo task;
  try {
    task = jsonio::ParseBounded(std::string_view(reinterpret_cast<const char*>(data), size))
               .get<ContinueInstallTaskInfo>();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  try {
    nlohmann::json back;
    to_json(back, task);
    (void)back.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written back; the installer never writes such a task.
  }
  // The report of the task reads the package name out of the install parameter.
  try {
    (void)jsonio::ParseBounded(task.installer_param).at("app_id").get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  fuzz::ExerciseInstallText(task.installer_param);
  return 0;
}
