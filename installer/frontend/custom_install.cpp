// The install window's custom-install card: the three options and the install folder.
#include <fmt/format.h>

#include "base/log/logger.h"
#include "installer/dialog/tiny_message_box.h"
#include "installer/global_config.h"
#include "installer/frontend/install_window.h"
#include "report/card_events.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCustomCard = "custom_install_card";

// The click arrives before the option toggles: the new state is the opposite of the current one.
bool NewState(const uikit::Option* option) { return option == nullptr || !option->IsSelected(); }

// Reports the click under the custom card with "setup" set to "enable" or "disable" by the new
// state.
void ReportOption(std::string_view element, bool selected) {
  base::EventParams params{{"setup", selected ? "enable" : "disable"}};
  kestrim_report::ReportElementClick(kCustomCard, element, params);
}

}  // namespace

void InstallWindow::OnClickStartMenuOption() {
  const bool selected = NewState(start_menu_option_);
  // The config keeps 1 or 0; the option widget itself is not touched here.
  GetGlobalConfig().install_config.create_start_menu_link = selected ? 1 : 0;
  ReportOption("start_menu_option", selected);
}

void InstallWindow::OnClickDesktopLinkOption() {
  const bool selected = NewState(desktop_link_option_);
  GlobalConfig& config = GetGlobalConfig();
  config.install_config.create_desktop_link = selected ? 1 : 0;
  // Set on every click, on or off, to record that the person chose the desktop link themselves.
  config.desktop_link_checked = true;
  ReportOption("desktop_link_option", selected);
}

void InstallWindow::OnClickAutoStartOption() {
  const bool selected = NewState(auto_start_option_);
  GetGlobalConfig().install_config.auto_start_market = selected ? 1 : 0;
  ReportOption("auto_start_option", selected);
}

void InstallWindow::OnClickButtonBrowse() {
  base::EventParams params;
  kestrim_report::ReportElementClick(kCustomCard, "browse_btn", params);
  // Nothing is reported or changed further when no folder was picked.
  const std::optional<fs::path> picked = PickFolder("");
  if (!picked) return;
  // No check result leaves the edit text and the advice as they were.
  const std::optional<FolderCheck> check = services_.check_folder(*picked);
  if (!check) return;
  // The edit takes the checked install_dir rather than the picked path, and keeps its text when
  // that is empty.
  if (!check->install_dir.empty() && install_path_edit_ != nullptr) {
    install_path_edit_->SetText(check->install_dir.string());
  }
  switch (check->advice) {
    case FolderCheck::Advice::kNone:
      return;
    // The text is built by a callback given a width, so the box can shorten the drive names to
    // fit.
    case FolderCheck::Advice::kSolidState:
      // A mount point can be long where a drive letter never is: it gives way in its middle so
      // that the advice keeps to the box.
      dialog::ShowTinyMessageBox(this, "install_ssd_tip_card", page_.card_id, "安装建议",
                                 [&](std::size_t keep) {
                                   return fmt::format(
                                       "该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验",
                                       uikit::ElideMiddle(check->letter, keep), uikit::ElideMiddle(check->ssd, keep));
                                 },
                                 pellow_group_, "确定", "");
      return;
    case FolderCheck::Advice::kRemovable:
      dialog::ShowTinyMessageBox(this, "removeable_tip_card", page_.card_id, "安装建议",
                                 [&](std::size_t keep) {
                                   return fmt::format(
                                       "该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                                       uikit::ElideMiddle(check->letter, keep));
                                 },
                                 pellow_group_, "确定", "");
      return;
    // A fixed text without drive names needs no width callback.
    case FolderCheck::Advice::kChangeable:
      dialog::ShowTinyMessageBox(
          this, "changeable_tip_card", page_.card_id, "安装建议",
          "该目录可被其他用户更改，安装在这里可能导致程序被替换，建议选择其他目录（仅管理员可更改的目录，如默认安装目录）",
          pellow_group_, "确定", "");
      return;
  }
}
