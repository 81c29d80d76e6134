// What a benchmark of the installer itself sets up: the demo services, started as a child with
// their addresses handed to the installer through the environment, and installers made with
// kestrim-trailer from a build's KestrimInstaller.exe, the device-id library beside each.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench/common/measure.h"

namespace bench {

namespace fs = std::filesystem;

// A folder the installer's dropped ids (when run as root) can still read and enter.
inline void MakeOpenFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

class DemoServices {
 public:
  // Starts `program` with its data in `work`/services; false when it printed no addresses.
  bool Start(const std::string& program, const fs::path& work) {
    // They print their addresses as one JSON line.
    const fs::path addresses_file = work / "addresses.json";
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen(addresses_file.c_str(), "w", stdout)) _exit(127);
      if (!freopen("/dev/null", "w", stderr)) _exit(127);
      execl(program.c_str(), program.c_str(), "--data", (work / "services").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && addresses_.is_null(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(addresses_file);
      std::string line;
      if (std::getline(in, line) && !line.empty()) addresses_ = nlohmann::json::parse(line, nullptr, false);
    }
    if (!addresses_.is_object()) return false;
    setenv("KESTRIM_API_HOST", Field("api_host").c_str(), 1);
    setenv("KESTRIM_API_TEST_HOST", Field("api_host").c_str(), 1);
    setenv("KESTRIM_CA_BUNDLE", Field("ca_bundle").c_str(), 1);
    setenv("KESTRIM_COLLECTOR_HOST", Field("collector_host").c_str(), 1);
    setenv("KESTRIM_COLLECTOR_PORT", Field("collector_port").c_str(), 1);
    std::ifstream key(Field("collector_public_key"));
    const std::string pem((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
    setenv("KESTRIM_UPLOAD_PUBLIC_KEY", pem.c_str(), 1);
    return true;
  }

  ~DemoServices() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // An address field as text ("" when missing).
  std::string Field(const char* name) const {
    const auto it = addresses_.find(name);
    if (it == addresses_.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
  }

 private:
  pid_t pid_ = -1;
  nlohmann::json addresses_;
};

// The demo's install settings; install_mode 2 runs silently, 0 with the window.
// "--runs N" and "--compare OTHER/KestrimInstaller.exe" of a benchmark that runs the installer.
struct RunOptions {
  int runs;
  std::string compare;
};
inline RunOptions ParseRunOptions(int argc, char** argv, int default_runs) {
  RunOptions options{default_runs, {}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--compare") == 0) options.compare = argv[i + 1];
  }
  return options;
}

inline std::string DemoSettings(int install_mode) {
  return fmt::format(R"({{"app_id":"com.kestrim.demo","channel_id":2000,"install_mode":{},"pullup_type":1,)"
                     R"("create_desktop_link":1,"create_start_menu_link":0}})",
                     install_mode);
}

// `folder`/KestrimInstaller.exe made from `exe` with the settings file, dovix.dll beside it;
// empty when kestrim-trailer failed.
inline fs::path MakeInstaller(const std::string& trailer, const fs::path& exe, const fs::path& settings,
                              const std::string& dovix, const fs::path& folder) {
  MakeOpenFolder(folder);
  const fs::path made = folder / "KestrimInstaller.exe";
  if (!Measure("trailer", {trailer, exe.string(), settings.string(), made.string()}).ok) return {};
  fs::copy_file(dovix, folder / "dovix.dll", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "dovix.dll",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  return made;
}

}  // namespace bench
