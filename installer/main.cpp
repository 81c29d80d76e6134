// Program entry of the installer.
#include <curl/curl.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/log/logger.h"
#include "installer/boot/initialize.h"
#include "installer/global_config.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

// The arguments as one line for the log: blanks, quotes and empty arguments are quoted.
std::string CommandLineText(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (i > 0) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

std::once_flag g_http_once;

int WinMain(int argc, const char* const* argv) {
  GlobalConfig& config = GetGlobalConfig();
  // Before anything else, so that every later step sees the options.
  config.ParseCommandLine(argc, argv);
  SetCommandLineText(CommandLineText(argc, argv));

  if (!Initialize()) {
    Uninitialize();
    return 0;
  }
  WriteSvid(VantorClient::VantorDeviceId());

  // Joined before shut-down: the event must reach the reporter before it stops, and no thread
  // of ours may outlive the entry.
  std::thread env_status;
  try {
    env_status = std::thread(ReportEnvStatus, "KestrimInstaller.exe");
  } catch (const std::system_error& e) {
    base::WriteLogLine("create env_status thread failed: {}", e.what());
  }

  if (!config.IsRjfInstalled()) {
    base::WriteLogLine("not install rjf");
    std::call_once(g_http_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  } else if (config.IsInstalledFully()) {
    base::WriteLogLine("already install fully rjf. no actual install");
  } else if ((config.flags & kFlagRelateEngine) != 0) {
    base::WriteLogLine("alreay install engine. target is engine. no actual install");
  }

  if (env_status.joinable()) env_status.join();
  Uninitialize();
  return config.error_code.load();
}

}  // namespace

int main(int argc, char** argv) { return WinMain(argc, argv); }
