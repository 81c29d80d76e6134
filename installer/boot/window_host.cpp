/*
 * Opens the GTK host that the installer's windows draw on, at most once per process:
 * OpenWindowHost returns at once when the kit already has a host, checks that DISPLAY or
 * WAYLAND_DISPLAY is set, then creates the GTK host, makes it the kit's host and hands its screen
 * facts to analytics. InstallWindowAvailable and ShowNoticeOnDisplay both rely on that host being
 * set.
 */
#include "installer/boot/window_host.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/log/logger.h"
#include "installer/frontend/screen_facts.h"
#include "kits/uikit/gtk_host.h"
#include "kits/uikit/resources.h"

namespace {

// An unset variable reads as empty, so DisplayNamed treats unset and empty alike.
std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// GTK is opened once per process; when it cannot be used, the log says why once.
void LogGtkFailureOnce() {
  // exchange(true) lets only the first caller that sees a failure write the line, even across
  // threads; an empty failure text leaves the flag clear, so a later real failure is still logged.
  static std::atomic<bool> logged{false};
  const std::string failure = uikit::GtkLoadFailure();
  if (!failure.empty() && !logged.exchange(true)) base::WriteLogLine("GTK cannot be used: {}", failure);
}

}  // namespace

bool DisplayNamed() { return !EnvText("DISPLAY").empty() || !EnvText("WAYLAND_DISPLAY").empty(); }

bool OpenWindowHost() {
  // A second call reuses the host already set, so no second display connection is made.
  if (uikit::GetHost() != nullptr) return true;
  const std::string display = EnvText("DISPLAY");
  const std::string wayland = EnvText("WAYLAND_DISPLAY");
  if (!DisplayNamed()) {
    base::WriteLogLine("no display: DISPLAY and WAYLAND_DISPLAY are not set");
    return false;
  }
  std::unique_ptr<uikit::Host> host = uikit::CreateGtkHost();
  if (!host) {
    LogGtkFailureOnce();
    base::WriteLogLine("cannot open the display, DISPLAY: {}, WAYLAND_DISPLAY: {}", display, wayland);
    return false;
  }
  uikit::SetHost(std::move(host));
  HandScreenFactsToAnalytics(uikit::GetHost());
  return true;
}

bool InstallWindowAvailable() {
  return uikit::GetHost() != nullptr && uikit::LoadResource("kestri_install_ui.xml").has_value();
}

void ShowNoticeOnDisplay(const std::string& title, const std::string& text) {
  if (!OpenWindowHost()) return;
  uikit::GetHost()->ShowNotice(title, text);
}
