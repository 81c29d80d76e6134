/*
 * Shows the feedback box modally and turns each of its three button clicks into a close code, a
 * follow-up action and a click report. Constructing the box reports its elements as shown, and
 * destroying it reports them as gone. The box lives on the stack in ShowFeedbackTipBox, so both
 * events are sent around the modal run, even when the window cannot be created.
 */
#include "installer/dialog/feedback_tip_box.h"

#include "base/log/logger.h"
#include "report/card_events.h"
#include "installer/dialog/dialog_services.h"
#include "installer/dialog/tiny_message_box.h"

namespace dialog {

FeedbackTipBox::FeedbackTipBox(std::string source_card_id) : source_card_id_(std::move(source_card_id)) {
  // This card id selects the three-element list (close, join group, forum) in the exposure report.
  kestrim_report::ReportFeedbackTipCard(true, card_id_, source_card_id_);
}

FeedbackTipBox::~FeedbackTipBox() { kestrim_report::ReportFeedbackTipCard(false, card_id_, source_card_id_); }

void FeedbackTipBox::InitWindow() {
  SetIconFromResource(101);
  close_btn_ = FindControl<uikit::Button>("close_btn");
  joinpellow_btn_ = FindControl<uikit::Button>("joinpellow_btn");
  forum_btn_ = FindControl<uikit::Button>("forum_btn");
  diagnosis_option_ = FindControl<uikit::Option>("diagnosis_option");
  content_label_ = FindControl<uikit::Label>("content_label");
}

std::string FeedbackTipBox::Setup() const {
  // Sent as the "setup" value of a click and tells whether the diagnosis option was ticked. A
  // missing option control counts as not ticked.
  return diagnosis_option_ != nullptr && diagnosis_option_->IsSelected() ? "enable" : "disable";
}

void FeedbackTipBox::Notify(uikit::Notification& msg) {
  if (msg.type != "click" || msg.sender == nullptr) return;
  // Read once for either help button; without the option control no diagnosis is copied.
  const bool copy_diagnosis = diagnosis_option_ != nullptr && diagnosis_option_->IsSelected();
  if (msg.sender == close_btn_) {
    Close(kBoxClose);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, "close_btn", {});
  } else if (msg.sender == joinpellow_btn_) {
    Close(kBoxConfirm);
    OpenUrlAndCopyDiagnosis(feedback_group_.link, copy_diagnosis);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, "joinpellow_btn", {{"setup", Setup()}});
  } else if (msg.sender == forum_btn_) {
    // The forum button ends the box with code 2 (kBoxCancel), so the caller sees 1 for the group
    // and 2 for the forum.
    Close(kBoxCancel);
    OpenFeedbackPage(copy_diagnosis);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, "forum_btn", {{"setup", Setup()}});
  }
}

uint32_t ShowFeedbackTipBox(uikit::Window* parent, const std::string& source_card_id,
                            const data::PellowGroupCfg& feedback_group) {
  FeedbackTipBox box(source_card_id);
  if (!box.Create(parent, BoxCaption())) {
    base::WriteLogLine("feedback box cannot be created");
    // Without a window the kit's close code is returned, the same value as a close by any means
    // other than the buttons.
    return uikit::kKitCloseCode;
  }
  box.SetFeedbackGroup(feedback_group);
  box.CenterWindow();
  return box.ShowModal();
}

}  // namespace dialog
