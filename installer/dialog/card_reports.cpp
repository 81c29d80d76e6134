/*
 * Builds analytics events for the installer's boxes and hands them to the Reporter singleton. Each
 * call reads the current dialog context once and derives the page id from its install_ui option.
 * Every event of one call therefore carries the same page id and error code.
 */
#include "installer/dialog/card_reports.h"

#include <vector>

#include "base/report/event_sink.h"
#include "report/reporter.h"
#include "installer/dialog/dialog_services.h"

namespace kestrim_report {
namespace {

std::string PageId(const dialog::DialogContext& context) {
  // install_ui 1 marks the SDK popup; any other value, including 0, reports the plain install
  // popup.
  return context.install_ui == 1 ? "popup_sdk_install" : "popup_install";
}

}  // namespace

void ReportFeedbackTipCard(bool shown, const std::string& card_id, const std::string& source_card_id) {
  const dialog::DialogContext context = dialog::CurrentDialogContext();
  static const std::vector<std::string> kFeedbackElements = {"close_btn", "joinpellow_btn", "forum_btn"};
  static const std::vector<std::string> kBoxElements = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                        "feedback_icon"};
  // Any card id other than the feedback tip card gets the five message-box elements. For example,
  // hiding "quit_install_card" sends five "dt_imp_end" events, one per element.
  const auto& elements = card_id == "install_feedback_tip_card" ? kFeedbackElements : kBoxElements;
  for (const std::string& element : elements) {
    base::EventParams params{{"page_id", PageId(context)},
                             {"card_id", card_id},
                             {"element_id", element},
                             {"source_card_id", source_card_id},
                             {"error_code", std::to_string(context.error_code)}};
    Reporter::Instance().Report(shown ? "dt_imp" : "dt_imp_end", params);
  }
}

void ReportQuitInstallCard(const std::string& card_id, const std::string& source_card_id, const std::string& element_id,
                           std::map<std::string, std::string> params) {
  const dialog::DialogContext context = dialog::CurrentDialogContext();
  // The fixed keys are written into the caller's map after it is taken in, so a caller cannot
  // override source_card_id, error_code, page_id, card_id or element_id.
  params["source_card_id"] = source_card_id;
  params["error_code"] = std::to_string(context.error_code);
  if (card_id == "quit_install_card" && element_id == "confirm_btn") {
    // Only the confirm click of the quit card carries how long the run has lasted.
    params["duration_time"] = std::to_string(context.run_duration_ms);
  }
  params["page_id"] = PageId(context);
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  Reporter::Instance().Report("dt_clck", params);
}

}  // namespace kestrim_report
