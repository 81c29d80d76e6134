// What the message box and the feedback box need from the rest of the installer: a few values
// of the run (by default read from the global configuration) and the services behind their
// buttons (by default the support-group link is opened as a web link; the diagnosis copy and
// the feedback page come with the diagnosis collector, which installs them here).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dialog {

struct DialogContext {
  std::string display_name;  // install setting "display_name"
  std::string sdk_product;   // option "sdk-product"
  int64_t install_ui = 0;    // option "install-ui"
  int64_t error_code = 0;    // the run's result code so far
  int64_t run_duration_ms = 0;  // the flow's duration
};

struct DialogServices {
  std::function<DialogContext()> context;
  // Opens a support-group link; with copy_diagnosis also uploads a diagnosis and copies its
  // remote path and the error-code text to the clipboard.
  std::function<void(const std::string& link, bool copy_diagnosis)> open_url_and_copy_diagnosis;
  // Opens the feedback web page, copying the diagnosis first when asked.
  std::function<void(bool copy_diagnosis)> open_feedback_page;
  // Tells the caller the person confirmed the quit ("cancel_install").
  std::function<void()> send_cancel_install;
};

// Replaces the services; an empty member keeps its default.
void SetDialogServices(DialogServices services);
DialogContext CurrentDialogContext();
void OpenUrlAndCopyDiagnosis(const std::string& link, bool copy_diagnosis);
void OpenFeedbackPage(bool copy_diagnosis);
void SendCancelInstall();

}  // namespace dialog
