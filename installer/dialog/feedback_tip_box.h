// The feedback box: join the support group (1) or go to the feedback forum (2), optionally
// copying diagnosis information; 8 for its close button, the kit's 0 for any other close.
#pragma once

#include <cstdint>
#include <string>

#include "common/data/pellow_group_cfg.h"
#include "kits/uikit/window.h"

namespace dialog {

class FeedbackTipBox : public uikit::Window {
 public:
  explicit FeedbackTipBox(std::string source_card_id);
  ~FeedbackTipBox() override;

  std::string GetWindowClassName() const override { return "kestrim_install_feedback_box"; }
  std::string GetSkinFile() const override { return "kestri_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(uikit::Notification& msg) override;

  void SetFeedbackGroup(data::PellowGroupCfg group) { feedback_group_ = std::move(group); }

 private:
  std::string Setup() const;

  uikit::Button* close_btn_ = nullptr;
  uikit::Button* joinpellow_btn_ = nullptr;
  uikit::Button* forum_btn_ = nullptr;
  uikit::Option* diagnosis_option_ = nullptr;
  uikit::Label* content_label_ = nullptr;
  data::PellowGroupCfg feedback_group_;
  std::string card_id_ = "install_feedback_tip_card";
  std::string source_card_id_;
};

uint32_t ShowFeedbackTipBox(uikit::Window* parent, const std::string& source_card_id,
                            const data::PellowGroupCfg& feedback_group);

}  // namespace dialog
