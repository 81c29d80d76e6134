/*
 * Builds and runs the installer's modal message box. It fills the skin's controls with the texts,
 * fits a long name into the content label, and maps each button click to a close code and a click
 * report, plus the cancel-install notice for confirm. The constructor and destructor send the
 * exposure events, and the box lives on the stack in ShowBox, so both events are sent around each
 * modal run. The two ShowTinyMessageBox overloads differ only in whether the content is fixed text
 * or a FittedContent.
 */
#include "installer/dialog/tiny_message_box.h"

#include "base/log/logger.h"
#include "report/card_events.h"
#include "installer/dialog/dialog_services.h"
#include "installer/services/installer_state.h"

namespace dialog {

std::string BoxCaption() {
  std::string name = CurrentDialogContext().display_name;
  // An empty display name, which is also what a missing setting gives, falls back to the fixed
  // caption.
  return name.empty() ? "澄岚软件坊" : name;
}

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : card_id_(std::move(card_id)), source_card_id_(std::move(source_card_id)) {
  // Any card id other than the feedback tip card reports the five message-box elements.
  kestrim_report::ReportFeedbackTipCard(true, card_id_, source_card_id_);
}

TinyMessageBox::~TinyMessageBox() { kestrim_report::ReportFeedbackTipCard(false, card_id_, source_card_id_); }

void TinyMessageBox::InitWindow() {
  SetIconFromResource(101);
  close_btn_ = FindControl<uikit::Button>("close_btn");
  confirm_btn_ = FindControl<uikit::Button>("confirm_btn");
  cancel_btn_ = FindControl<uikit::Button>("cancel_btn");
  title_label_ = FindControl<uikit::Label>("title_label");
  content_label_ = FindControl<uikit::Label>("content_label");
  feedback_icon_ = FindControl<uikit::Button>("feedback_icon");
  feedback_label_ = FindControl<uikit::Button>("feedback_label");
}

void TinyMessageBox::SetTexts(const std::string& title, const std::string& content, const std::string& confirm_text,
                              const std::string& cancel_text) {
  // A control may be missing from the skin, so each one is checked before use.
  if (title_label_ != nullptr) title_label_->SetText(title);
  if (content_label_ != nullptr) content_label_->SetText(content);
  if (confirm_btn_ != nullptr) {
    if (confirm_text.empty()) confirm_btn_->SetVisible(false);
    else confirm_btn_->SetText(confirm_text);
  }
  if (cancel_btn_ != nullptr) {
    if (!cancel_text.empty()) {
      cancel_btn_->SetText(cancel_text);
    } else {
      cancel_btn_->SetVisible(false);
      // The left padding moves a lone confirm button toward the middle.
      if (confirm_btn_ != nullptr) confirm_btn_->SetPadding({196, 0, 0, 0});
    }
  }
}

void TinyMessageBox::SetFittedContent(const FittedContent& fill) {
  // The whole text is tried first; the search below runs only when it does not fit.
  std::string text = fill(std::string::npos);
  if (content_label_ != nullptr && !TextFits(*content_label_, text)) {
    // The most characters of the name that still keep the text to the label.
    std::size_t low = 0;
    // The upper bound is the length of the whole text, which is at least the length of the name
    // inside it.
    std::size_t high = text.size();
    while (low < high) {
      // Rounding mid up makes low = mid always move forward. The loop keeps fill(low) as the
      // longest tried text that fits, or keep 0. Example: a 60-character text that fits up to keep
      // 34. 30 fits (low 30), 45 fails (high 44), 37 fails (high 36), 33 fits (low 33), 35 fails
      // (high 34), 34 fits (low 34), and the loop ends on 34.
      const std::size_t mid = low + (high - low + 1) / 2;
      if (TextFits(*content_label_, fill(mid))) low = mid;
      else high = mid - 1;
    }
    text = fill(low);
  }
  if (content_label_ != nullptr) content_label_->SetText(text);
}

void TinyMessageBox::Notify(uikit::Notification& msg) {
  if (msg.type != "click" || msg.sender == nullptr) return;
  // Each closing button is disabled once clicked, so a second click cannot send twice.
  if (msg.sender == close_btn_) {
    Close(kBoxClose);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, "close_btn", {});
    close_btn_->SetEnabled(false);
  } else if (msg.sender == confirm_btn_) {
    Close(kBoxConfirm);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, "confirm_btn", {});
    // The cancel-install notice comes after the close and the report, and only the confirm button
    // sends it.
    SendCancelInstall();
    confirm_btn_->SetEnabled(false);
  } else if (msg.sender == cancel_btn_) {
    Close(kBoxCancel);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, "cancel_btn", {});
    cancel_btn_->SetEnabled(false);
  } else if (msg.sender == feedback_icon_ || msg.sender == feedback_label_) {
    // The feedback link always asks for the diagnosis copy and leaves the box open. The element id
    // is the clicked control's name, so the icon and the label are reported separately.
    OpenUrlAndCopyDiagnosis(feedback_group_.link, true);
    kestrim_report::ReportQuitInstallCard(card_id_, source_card_id_, msg.sender->name(), {});
  }
}

namespace {

uint32_t ShowBox(uikit::Window* parent, const std::string& card_id, const std::string& source_card_id,
                 const std::string& title, const std::string& content, const FittedContent* fitted,
                 const data::PellowGroupCfg& feedback_group, const std::string& confirm_text,
                 const std::string& cancel_text) {
  TinyMessageBox box(card_id, source_card_id);
  if (!box.Create(parent, BoxCaption())) {
    base::WriteLogLine("message box {} cannot be created", card_id);
    // Without a window the kit's close code is returned, the same value as a close by any means
    // other than the buttons.
    return uikit::kKitCloseCode;
  }
  // The fixed texts are set first; a fitted content then replaces the empty content that overload
  // passes.
  box.SetTexts(title, content, confirm_text, cancel_text);
  if (fitted != nullptr) box.SetFittedContent(*fitted);
  box.SetFeedbackGroup(feedback_group);
  box.CenterWindow();
  return box.ShowModal();
}

}  // namespace

uint32_t ShowTinyMessageBox(uikit::Window* parent, const std::string& card_id, const std::string& source_card_id,
                            const std::string& title, const std::string& content,
                            const data::PellowGroupCfg& feedback_group, const std::string& confirm_text,
                            const std::string& cancel_text) {
  return ShowBox(parent, card_id, source_card_id, title, content, nullptr, feedback_group, confirm_text, cancel_text);
}

uint32_t ShowTinyMessageBox(uikit::Window* parent, const std::string& card_id, const std::string& source_card_id,
                            const std::string& title, const FittedContent& content,
                            const data::PellowGroupCfg& feedback_group, const std::string& confirm_text,
                            const std::string& cancel_text) {
  return ShowBox(parent, card_id, source_card_id, title, "", &content, feedback_group, confirm_text, cancel_text);
}

void ForceForegroundWindow(uikit::Window* window) {
  // A null window is ignored.
  if (window == nullptr) return;
  window->ShowWindow(true);
  window->Raise();
}

}  // namespace dialog
