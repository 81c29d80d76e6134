#include "installer/dialog/dialog_services.h"

#include <mutex>

#include "base/log/logger.h"
#include "installer/dialog/link_opener.h"

namespace dialog {
namespace {

std::mutex g_mutex;

DialogServices Defaults() {
  DialogServices s;
  s.context = [] { return DialogContext{}; };
  s.open_url_and_copy_diagnosis = [](const std::string& link, bool copy_diagnosis) {
    OpenServiceLink(link);
    if (copy_diagnosis) base::WriteLogLine("diagnosis copy is not available");
  };
  s.open_feedback_page = [](bool copy_diagnosis) {
    base::WriteLogLine("feedback page is not available, copy diagnosis {}", copy_diagnosis);
  };
  return s;
}

DialogServices& Services() {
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
  s.context = services.context ? std::move(services.context) : std::move(defaults.context);
  s.open_url_and_copy_diagnosis = services.open_url_and_copy_diagnosis ? std::move(services.open_url_and_copy_diagnosis)
                                                                        : std::move(defaults.open_url_and_copy_diagnosis);
  s.open_feedback_page =
      services.open_feedback_page ? std::move(services.open_feedback_page) : std::move(defaults.open_feedback_page);
}

DialogContext CurrentDialogContext() { return Snapshot().context(); }

void OpenUrlAndCopyDiagnosis(const std::string& link, bool copy_diagnosis) {
  Snapshot().open_url_and_copy_diagnosis(link, copy_diagnosis);
}

void OpenFeedbackPage(bool copy_diagnosis) { Snapshot().open_feedback_page(copy_diagnosis); }

}  // namespace dialog
