#include "installer/services/ui_process.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/system/module.h"
#include "platform/identity.h"
#include "platform/process/launch.h"
#include "platform/process/user_session.h"
#include "platform/settings.h"

namespace {

std::mutex g_program_mutex;
std::filesystem::path g_program_for_test;

std::filesystem::path Program() {
  std::lock_guard lock(g_program_mutex);
  if (!g_program_for_test.empty()) return g_program_for_test;
  const std::string named = platform::Setting("UI_PROGRAM", "");
  return named.empty() ? base::GetModuleFilePath() : std::filesystem::path(named);
}

// Whom the UI process draws for: the user programs are started for (root at the desk draws as
// the display's owner, or not at all). Nothing, with the reason in `failure`, when there is no
// such user with an account: the run is silent.
std::optional<platform::InteractiveUser> UiUser(std::string& failure) {
  std::optional<platform::InteractiveUser> user = platform::process::UserForPrograms(&failure);
  if (!user || platform::SandboxRoot()) return user;
  if (!user->has_account()) {
    failure = fmt::format("the interactive user (uid {}) has no account", user->uid);
    return std::nullopt;
  }
  return user;
}

}  // namespace

void UiProcess::SetProgramForTest(std::filesystem::path program) {
  std::lock_guard lock(g_program_mutex);
  g_program_for_test = std::move(program);
}

std::unique_ptr<UiProcess> UiProcess::Start(std::string& failure) {
  const std::filesystem::path program = Program();
  if (program.empty()) {
    failure = "the installer's own path cannot be read";
    return nullptr;
  }
  const std::optional<platform::InteractiveUser> user = UiUser(failure);
  if (!user) return nullptr;
  auto pair = ui_link::Link::MakePair();
  if (!pair) {
    failure = fmt::format("no socket pair, errno {}", errno);
    return nullptr;
  }
  platform::process::LaunchOptions options;
  options.program = program.string();
  options.args = {kUiRoleArgument};
  options.as_interactive_user = true;
  options.user = *user;
  options.no_new_privileges = true;
  // Its standard streams are not ours: root's output may be a file the user must not write.
  options.standard_streams = platform::process::LaunchOptions::StandardStreams{};
  options.inherit_fd = pair->second.get();
  options.environment = platform::process::UiEnvironment(*user);
  options.directory = "/";
  platform::process::LaunchResult started = platform::process::Launch(options);
  if (started.error != 0) {
    failure = fmt::format("start failed, error {}", started.error);
    return nullptr;
  }
  return std::unique_ptr<UiProcess>(new UiProcess(std::move(pair->first), std::move(started.process)));
}

UiProcess::~UiProcess() { End(std::chrono::milliseconds(0)); }

void UiProcess::End(std::chrono::milliseconds wait) {
  if (!process_.valid()) return;
  link_.Shutdown();
  if (process_.Wait(static_cast<uint32_t>(wait.count())) == platform::process::kStillActive) {
    process_.Terminate();
    process_.Wait(platform::process::kInfinite);
  }
  process_ = platform::process::Process();
}
