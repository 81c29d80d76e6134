/*
 * Holds one process-wide set of dialog callbacks behind a mutex. The set starts from defaults that
 * read the global configuration and open links directly. Each public call copies the whole set
 * under the lock and then runs the callback on the copy. A callback therefore runs without the
 * lock held and may itself read the context or replace the services. SetDialogServices fills any
 * empty member from a fresh default, so none of the four stored callbacks is ever empty.
 */
#include "installer/dialog/dialog_services.h"

#include <mutex>

#include "base/log/logger.h"
#include "installer/dialog/link_opener.h"
#include "installer/global_config.h"
#include "installer/services/installer_state.h"

namespace dialog {
namespace {

std::mutex g_mutex;

DialogServices Defaults() {
  DialogServices s;
  // Read anew on each call, so a box sees the error code and duration as they stand when it asks.
  s.context = [] {
    GlobalConfig& config = GetGlobalConfig();
    DialogContext c;
    c.display_name = config.install_config.display_name.value_or("");
    c.sdk_product = config.sdk_product;
    c.install_ui = config.install_ui;
    c.error_code = config.error_code.load();
    // Divides the stored ticks by 10000; for example, 25,000,000 ticks give 2500 ms.
    c.run_duration_ms = config.duration_ticks.load() / 10000;
    return c;
  };
  s.open_url_and_copy_diagnosis = [](const std::string& link, bool copy_diagnosis) {
    OpenServiceLink(link);
    // The diagnosis upload and the clipboard come with the diagnosis collector.
    if (copy_diagnosis) base::WriteLogLine("diagnosis copy is not available");
  };
  s.open_feedback_page = [](bool copy_diagnosis) {
    base::WriteLogLine("feedback page is not available, copy diagnosis {}", copy_diagnosis);
  };
  // Goes through CurrentDialogContext, so the product id comes from whichever context callback is
  // installed at that moment.
  s.send_cancel_install = [] { SendInstallerStateQuietly("cancel_install", CurrentDialogContext().sdk_product); };
  return s;
}

DialogServices& Services() {
  // Built once on first use; after that it changes only through SetDialogServices.
  static DialogServices services = Defaults();
  return services;
}

DialogServices Snapshot() {
  std::lock_guard lock(g_mutex);
  return Services();
}

}  // namespace

void SetDialogServices(DialogServices services) {
  DialogServices defaults = Defaults();
  std::lock_guard lock(g_mutex);
  DialogServices& s = Services();
  // An empty member here means the default, so passing an empty callback resets that service.
  s.context = services.context ? std::move(services.context) : std::move(defaults.context);
  s.open_url_and_copy_diagnosis = services.open_url_and_copy_diagnosis ? std::move(services.open_url_and_copy_diagnosis)
                                                                        : std::move(defaults.open_url_and_copy_diagnosis);
  s.open_feedback_page =
      services.open_feedback_page ? std::move(services.open_feedback_page) : std::move(defaults.open_feedback_page);
  s.send_cancel_install =
      services.send_cancel_install ? std::move(services.send_cancel_install) : std::move(defaults.send_cancel_install);
}

DialogContext CurrentDialogContext() { return Snapshot().context(); }

void OpenUrlAndCopyDiagnosis(const std::string& link, bool copy_diagnosis) {
  Snapshot().open_url_and_copy_diagnosis(link, copy_diagnosis);
}

void OpenFeedbackPage(bool copy_diagnosis) { Snapshot().open_feedback_page(copy_diagnosis); }

void SendCancelInstall() { Snapshot().send_cancel_install(); }

}  // namespace dialog
