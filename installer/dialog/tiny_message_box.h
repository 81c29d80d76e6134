// The installer's message box: a title, a text, up to two buttons and the support-group link.
// Results: 1 confirm, 2 cancel, 8 close button; any other way of closing gives the kit's 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/data/pellow_group_cfg.h"
#include "kits/uikit/window.h"

namespace dialog {

inline constexpr uint32_t kBoxConfirm = 1;
inline constexpr uint32_t kBoxCancel = 2;
inline constexpr uint32_t kBoxClose = 8;

// The caption of the boxes: the install setting "display_name", else "澄岚软件坊".
std::string BoxCaption();

// A content text that names something long (a folder, say): fill(keep) makes the text with
// that name cut to `keep` characters (uikit::ElideMiddle), fill(npos) with it whole.
using FittedContent = std::function<std::string(std::size_t keep)>;

class TinyMessageBox : public uikit::Window {
 public:
  TinyMessageBox(std::string card_id, std::string source_card_id);
  ~TinyMessageBox() override;

  std::string GetWindowClassName() const override { return "kestrim_install_messagebox"; }
  std::string GetSkinFile() const override { return "kestri_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(uikit::Notification& msg) override;

  // Sets the texts; an empty button text hides that button (a lone confirm button moves to
  // the middle).
  void SetTexts(const std::string& title, const std::string& content, const std::string& confirm_text,
                const std::string& cancel_text);
  // Sets the content with the long name whole when that keeps to the content label, else with
  // as much of it as does.
  void SetFittedContent(const FittedContent& fill);
  void SetFeedbackGroup(data::PellowGroupCfg group) { feedback_group_ = std::move(group); }

 private:
  uikit::Button* close_btn_ = nullptr;
  uikit::Button* confirm_btn_ = nullptr;
  uikit::Button* cancel_btn_ = nullptr;
  uikit::Label* title_label_ = nullptr;
  uikit::Label* content_label_ = nullptr;
  uikit::Button* feedback_icon_ = nullptr;
  uikit::Button* feedback_label_ = nullptr;
  std::string card_id_;
  std::string source_card_id_;
  data::PellowGroupCfg feedback_group_;
};

// Shows a message box modally on the calling (UI) thread and returns its result.
uint32_t ShowTinyMessageBox(uikit::Window* parent, const std::string& card_id, const std::string& source_card_id,
                            const std::string& title, const std::string& content,
                            const data::PellowGroupCfg& feedback_group, const std::string& confirm_text,
                            const std::string& cancel_text);

// The same with a content that keeps to the box (see FittedContent).
uint32_t ShowTinyMessageBox(uikit::Window* parent, const std::string& card_id, const std::string& source_card_id,
                            const std::string& title, const FittedContent& content,
                            const data::PellowGroupCfg& feedback_group, const std::string& confirm_text,
                            const std::string& cancel_text);

// Shows the window and brings it to the front with the focus.
void ForceForegroundWindow(uikit::Window* window);

}  // namespace dialog
