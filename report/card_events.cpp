/*
 * Builds the install window's exposure and click events. Every event goes through
 * ReportCardExposure or ReportElementClick, which add the page, card and element ids and the
 * common parameters before handing the map to the reporter. The card-level functions only choose
 * which elements to send and which extra keys each carries.
 */
#include "report/card_events.h"

#include <vector>

#include "report/installer_events.h"
#include "report/reporter.h"

namespace kestrim_report {
namespace {

// Parameter values are strings, so booleans go out as "1"/"0" and option states as
// "enable"/"disable".
const char* Flag(bool on) { return on ? "1" : "0"; }
const char* Setup(bool enabled) { return enabled ? "enable" : "disable"; }

// One element of a card with a fresh map holding only the given keys.
void Expose(bool shown, std::string_view card, std::string_view element, base::EventParams params = {}) {
  // Taking params by value with a default of {} gives each element its own map, so keys that
  // ReportCardExposure adds for one element never leak into the next.
  ReportCardExposure(shown, card, element, params);
}

}  // namespace

void ReportCardExposure(bool shown, std::string_view card_id, std::string_view element_id, base::EventParams& params) {
  const RunFacts f = CurrentRunFacts();
  params["page_id"] = PageId(f);
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  // Only the end of exposure on installing_card carries these keys, and that holds for every
  // element sent on that card, window buttons included. duration_ticks is in 100 ns units, so
  // 25,000,000 ticks divided by 10'000 become "2500" milliseconds.
  if (!shown && card_id == "installing_card") {
    params["error_code"] = std::to_string(f.error_code);
    params["duration_time"] = std::to_string(f.duration_ticks / 10'000);
  }
  // Common parameters come last and replace existing keys; none of their names match the page,
  // card, element, error or duration keys set above.
  AddCommonEventParams(params);
  Reporter::Instance().Report(shown ? "dt_imp" : "dt_imp_end", params);
}

void ReportCardExposureLegacy(bool shown, std::string_view card_id, std::string_view element_id, bool legacy,
                              base::EventParams& params) {
  params["legacy"] = Flag(legacy);
  ReportCardExposure(shown, card_id, element_id, params);
}

void ReportElementClick(std::string_view card_id, std::string_view element_id, base::EventParams& params) {
  params["page_id"] = PageId(CurrentRunFacts());
  params["card_id"] = std::string(card_id);
  params["element_id"] = std::string(element_id);
  AddCommonEventParams(params);
  Reporter::Instance().Report("dt_clck", params);
}

void ReportElementClickLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                              base::EventParams& params) {
  params["legacy"] = Flag(legacy);
  ReportElementClick(card_id, element_id, params);
}

void ReportWindowButtons(bool shown, std::string_view card_id, bool legacy) {
  Expose(shown, card_id, "close_btn", {{"legacy", Flag(legacy)}});
  Expose(shown, card_id, "mini_btn", {{"legacy", Flag(legacy)}});
}

void ReportInstallStartCard(bool shown, bool legacy) {
  constexpr std::string_view kCard = "install_start_card";
  const RunFacts f = CurrentRunFacts();
  ReportWindowButtons(shown, kCard, legacy);
  Expose(shown, kCard, "install_btn", {{"legacy", Flag(legacy)}});
  // The agreement checkbox is reported with its state at the moment of the call, read from a fresh
  // run-facts snapshot.
  Expose(shown, kCard, "authorize_option", {{"setup", Setup(f.agreement_accepted)}, {"legacy", Flag(legacy)}});
  Expose(shown, kCard, "terms_label", {{"legacy", Flag(legacy)}});
  Expose(shown, kCard, "expand_btn", {{"legacy", Flag(legacy)}});
}

void ReportCustomInstallCard(bool shown) {
  constexpr std::string_view kCard = "custom_install_card";
  const RunFacts f = CurrentRunFacts();
  Expose(shown, kCard, "browse_btn");
  Expose(shown, kCard, "start_menu_option", {{"setup", Setup(f.create_start_menu_link != 0)}});
  Expose(shown, kCard, "desktop_link_option", {{"setup", Setup(f.create_desktop_link != 0)}});
  Expose(shown, kCard, "auto_start_option", {{"setup", Setup(f.auto_start_market != 0)}});
}

void ReportInstallingCard(bool shown) {
  constexpr std::string_view kCard = "installing_card";
  // This card never passes a legacy flag, so its window buttons always carry legacy "0" while its
  // feedback elements carry no legacy key.
  ReportWindowButtons(shown, kCard, false);
  Expose(shown, kCard, "feedback_icon");
  Expose(shown, kCard, "feedback_label");
}

void ReportInstallCompleteCard(bool shown, bool legacy) {
  constexpr std::string_view kCard = "install_complete_card";
  ReportWindowButtons(shown, kCard, legacy);
  Expose(shown, kCard, "complete_btn", {{"legacy", Flag(legacy)}});
}

// Sent on the SDK page instead of ReportInstallStartCard: end events only, with cancel_btn in
// place of the minimize and expand buttons.
void ReportSdkStartCardEnd(bool legacy) {
  constexpr std::string_view kCard = "install_start_card";
  const RunFacts f = CurrentRunFacts();
  Expose(false, kCard, "install_btn", {{"legacy", Flag(legacy)}});
  Expose(false, kCard, "cancel_btn", {{"legacy", Flag(legacy)}});
  Expose(false, kCard, "authorize_option", {{"setup", Setup(f.agreement_accepted)}, {"legacy", Flag(legacy)}});
  Expose(false, kCard, "terms_label", {{"legacy", Flag(legacy)}});
  Expose(false, kCard, "close_btn", {{"legacy", Flag(legacy)}});
}

void ReportSdkInstallingCardEnd() {
  Expose(false, "installing_card", "none_element");
  Expose(false, "installing_card", "close_btn");
}

void ReportCardExposureEnd(std::string_view card_id, bool legacy) {
  // On the SDK page only the start and installing cards have end events; any other card id, and
  // any unmatched id on the regular page, sends nothing.
  if (PageId(CurrentRunFacts()) == "popup_sdk_install") {
    if (card_id == "install_start_card") ReportSdkStartCardEnd(legacy);
    else if (card_id == "installing_card") ReportSdkInstallingCardEnd();
    return;
  }
  if (card_id == "install_start_card") ReportInstallStartCard(false, legacy);
  else if (card_id == "custom_install_card") ReportCustomInstallCard(false);
  else if (card_id == "installing_card") ReportInstallingCard(false);
  else if (card_id == "install_complete_card") ReportInstallCompleteCard(false, legacy);
}

void ReportFeedbackTipCard(bool shown, std::string_view card_id, std::string_view source_card_id) {
  static const std::vector<std::string_view> kFeedbackElements = {"close_btn", "joinpellow_btn", "forum_btn"};
  static const std::vector<std::string_view> kBoxElements = {"close_btn", "confirm_btn", "cancel_btn",
                                                             "feedback_label", "feedback_icon"};
  // Any card id other than the feedback tip card gets the box's five elements, so an unknown id is
  // reported as a box.
  const auto& elements = card_id == "install_feedback_tip_card" ? kFeedbackElements : kBoxElements;
  const std::string error_code = std::to_string(CurrentRunFacts().error_code);
  for (std::string_view element : elements) {
    Expose(shown, card_id, element, {{"source_card_id", std::string(source_card_id)}, {"error_code", error_code}});
  }
}

void ReportQuitInstallCard(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                           base::EventParams params) {
  const RunFacts f = CurrentRunFacts();
  params["source_card_id"] = std::string(source_card_id);
  params["error_code"] = std::to_string(f.error_code);
  // Only the confirm click on the quit dialog carries elapsed milliseconds. Because params is a
  // copy, the caller's map is left unchanged.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") {
    params["duration_time"] = std::to_string(f.duration_ticks / 10'000);
  }
  ReportElementClick(card_id, element_id, params);
}

}  // namespace kestrim_report
