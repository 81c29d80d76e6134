// Toast notifications: the start of a flow is announced with a two-line desktop notification in
// the interactive user's session. Best effort: failures are logged and the flow goes on.
//
// The backend sits behind ToastBackend; the real one runs "notify-send" (libnotify) as the
// interactive user, so no session means no toast and a log line. Tests install a fake.
#pragma once

#include <memory>
#include <string>

namespace system_toast {

class ToastBackend {
 public:
  virtual ~ToastBackend() = default;
  // Once per process, under the application's name and id; false when toasts cannot be shown.
  virtual bool Initialize(const std::string& app_name, const std::string& app_id) = 0;
  // Shows one toast; false when showing failed.
  virtual bool Show(const std::string& first_line, const std::string& second_line) = 0;
};

// The libnotify backend; `program` is the notify-send binary (found in the system folders when empty).
std::unique_ptr<ToastBackend> MakeNotifySendBackend(std::string program = {});

// Replaces the backend; only before the first ShowToast of the process.
void SetToastBackend(std::unique_ptr<ToastBackend> backend);

}  // namespace system_toast

// "{}安装器" with the store title is the application's name and id.
void ShowToast(const std::string& first_line, const std::string& second_line);
