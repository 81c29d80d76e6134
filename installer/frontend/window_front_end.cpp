#include "installer/frontend/window_front_end.h"

#include "installer/frontend/install_ui.h"

void WindowFrontEnd::Bind(const std::shared_ptr<InstallUI>& window) {
  window_ = window;
  window_ref_ = window->ref();
}

void WindowFrontEnd::PostInstallCtrl(const InstallNotice& notice) {
  // Through the handle only: the posting thread never holds the window, so it never ends it.
  window_ref_.PostMessage(kMsgInstallNotice, 0, uikit::MakePayload(notice));
}

void WindowFrontEnd::PostAppInstallCtrl(const InstallerAppInstallState& state) {
  window_ref_.PostMessage(kMsgAppInstallState, 0, uikit::MakePayload(state));
}

void WindowFrontEnd::Exec() {
  if (auto window = window_.lock()) {
    window->Exec();
  } else {
    StopTask();
  }
}

void WindowFrontEnd::StopInstallTaskOnce() {
  if (auto window = window_.lock()) {
    window->StopInstallTaskOnce();
  } else {
    StopTask();
  }
}
