/*
 * Shows desktop notifications through a replaceable backend held in a mutex-guarded global. The
 * first ShowToast runs setup once: it installs the notify-send backend unless one was set before,
 * initializes it under a fixed application name, and records whether that worked. Every later call
 * only shows a toast, or logs and returns when setup failed; setup is never retried. The
 * notify-send backend looks for the program in fixed folders when given none, and runs it as a
 * restricted user once per toast.
 */
#include "installer/toast/system_toast.h"

#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "base/log/logger.h"
#include "base/process/launch.h"
#include "platform/thread/mutex.h"

namespace system_toast {

namespace {

class NotifySendBackend : public ToastBackend {
 public:
  explicit NotifySendBackend(std::string program) : program_(std::move(program)) {}

  bool Initialize(const std::string& app_name, const std::string& /*app_id*/) override {
    if (program_.empty()) {
      // Fixed system folders, not PATH: the installer runs as root.
      for (const char* candidate : {"/usr/bin/notify-send", "/bin/notify-send", "/usr/local/bin/notify-send"}) {
        if (access(candidate, X_OK) == 0) {
          program_ = candidate;
          break;
        }
      }
    }
    app_name_ = app_name;
    // A program passed in is checked for execute permission too, not only one found in the
    // folders.
    return !program_.empty() && access(program_.c_str(), X_OK) == 0;
  }

  bool Show(const std::string& first_line, const std::string& second_line) override {
    uint32_t exit_code = 0;
    // A long toast; "--" ends the options so that the texts are never read as options.
    const uint32_t started = base::RunAsRestrictedUser(
        program_, {"--app-name=" + app_name_, "--expire-time=25000", "--", first_line, second_line}, &exit_code);
    // Success needs both a started process (0) and a zero exit code from notify-send.
    return started == 0 && exit_code == 0;
  }

 private:
  std::string program_;
  std::string app_name_;
};

platform::Mutex g_backend_mutex;
std::unique_ptr<ToastBackend> g_backend GUARDED_BY(g_backend_mutex);
std::once_flag g_setup_once;
// Written only inside the call_once under the mutex, and read under the same mutex.
bool g_ready = false;

}  // namespace

std::unique_ptr<ToastBackend> MakeNotifySendBackend(std::string program) {
  return std::make_unique<NotifySendBackend>(std::move(program));
}

void SetToastBackend(std::unique_ptr<ToastBackend> backend) {
  platform::MutexLock lock(g_backend_mutex);
  g_backend = std::move(backend);
}

}  // namespace system_toast

void ShowToast(const std::string& first_line, const std::string& second_line) {
  using namespace system_toast;
  std::call_once(g_setup_once, [] {
    platform::MutexLock lock(g_backend_mutex);
    // A backend installed through SetToastBackend before the first call is kept and initialized
    // instead.
    if (!g_backend) g_backend = MakeNotifySendBackend();
    const std::string name = fmt::format("{}安装器", "澄岚软件坊");
    g_ready = g_backend->Initialize(name, name);
  });
  platform::MutexLock lock(g_backend_mutex);
  // Because call_once has already run, a failed setup makes every later toast end here.
  if (!g_ready || !g_backend) {
    base::WriteLogLine("WinToast::initialize fail");
    return;
  }
  if (!g_backend->Show(first_line, second_line)) base::WriteLogLine("showToast fail");
}
