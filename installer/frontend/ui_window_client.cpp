/*
 * Builds the install window in the UI process from root's "window" record and turns each window
 * service into a record sent to root over the link. Two services wait for root's answer: the
 * support-group fetch waits until root replies or the link is gone, and the folder check waits at
 * most 10 s. A detached reader thread takes root's records. It posts notices and app states to the
 * window, fills the shared Replies and this process's configuration, and calls the front end's
 * once-only stop on "close" or when the link ends. Replies and the component count are held by
 * shared pointers, so both threads keep them alive.
 */
#include "installer/frontend/ui_window_client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "installer/dialog/dialog_services.h"
#include "installer/frontend/carousel_images.h"
#include "installer/frontend/install_window.h"
#include "installer/frontend/window_records.h"
#include "installer/global_config.h"
#include "platform/clipboard.h"
#include "report/installer_events.h"

namespace {

using nlohmann::json;

// How long the window waits for root to check a chosen folder.
constexpr std::chrono::milliseconds kFolderCheckBound{10'000};

// What the reader thread hands to the threads that wait on root.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until root's "feedback_group" record arrives; once set it is never cleared.
  std::optional<data::PellowGroupCfg> group;
  // Each folder check clears this before sending its request, so an answer from before that point
  // is not taken for the new one.
  std::optional<json> folder;
  bool gone = false;  // root closed the link
};

// The kind and name are written after the caller's fields, so they overwrite any keys of the same
// name.
json Service(const char* name, json fields = json::object()) {
  fields["kind"] = "service";
  fields["name"] = name;
  return fields;
}

WindowServices LinkedServices(ui_link::Link& link, const window_records::WindowFacts& facts,
                              const std::shared_ptr<Replies>& replies, const std::shared_ptr<std::atomic<std::size_t>>& components) {
  // Every service below sends through a link held by reference, so the link must outlive the
  // window's services.
  auto send = [&link](json record) { link.Send(record); };
  WindowServices s;
  // Blocks until root answers or the link is gone; with no answer, the window record's built-in
  // group is returned. The name argument is ignored.
  s.fetch_feedback_group = [replies, fallback = facts.feedback_group](const std::string&) {
    std::unique_lock lock(replies->mutex);
    replies->changed.wait(lock, [&] { return replies->group || replies->gone; });
    return replies->group.value_or(fallback);
  };
  s.open_link = [send](const std::string& address) {
    send(Service("open_link", {{"link", address}}));
    return true;
  };
  s.uninstall = [send] { send(Service("uninstall")); };
  s.launch_market_install_app = [send](bool env) {
    send(Service("launch_market_install_app", {{"show_env_check", env}}));
    return true;
  };
  s.launch_store_after_install = [send] { send(Service("launch_store_after_install")); };
  // Only the state goes to root; the other two arguments are dropped.
  s.send_installer_state = [send](const std::string& state, const std::string&, std::optional<int32_t>) {
    send(Service("send_installer_state", {{"state", state}}));
  };
  s.create_desktop_link_once = [send] { send(Service("create_desktop_link_once")); };
  s.start_install = [send](const WindowChoices& choices) { send(window_records::StartRecord(choices)); };
  s.end_run = [send] { send({{"kind", "exit"}}); };
  // Facts fixed by the window record are answered here without asking root.
  s.has_flow = [has = facts.has_flow] { return has; };
  // Reads the count that the reader thread stored from the latest notice.
  s.component_count = [components] { return components->load(); };
  s.mark_sdk = [send] { send(Service("mark_sdk")); };
  s.save_continue_task = [send] { send(Service("save_continue_task")); };
  s.end_env_check = [send] { send(Service("end_env_check")); };
  s.start_env_watcher = [send](bool store_running) {
    send(Service("start_env_watcher", {{"store_running", store_running}}));
  };
  s.launch_device_check = [send] { send(Service("launch_device_check")); };
  s.lite_client = [lite = facts.lite_client] { return lite; };
  s.env_check_supported = [supported = facts.env_check_supported] { return supported; };
  // Sends unlocked so the reader can take the lock to store the answer, then waits up to
  // kFolderCheckBound. No reply within 10 s, or a closed link without an answer, gives nullopt.
  s.check_folder = [send, replies](const std::filesystem::path& picked) -> std::optional<FolderCheck> {
    std::unique_lock lock(replies->mutex);
    replies->folder.reset();
    lock.unlock();
    send({{"kind", "check_folder"}, {"path", picked.string()}});
    lock.lock();
    if (!replies->changed.wait_for(lock, kFolderCheckBound, [&] { return replies->folder || replies->gone; }) ||
        !replies->folder) {
      return std::nullopt;
    }
    return window_records::FolderCheckFromRecord(*replies->folder);
  };
  return s;
}

void ReadRoot(ui_link::Link& link, const std::shared_ptr<Replies>& replies,
              const std::shared_ptr<std::atomic<std::size_t>>& components, std::shared_ptr<WindowFrontEnd> front,
              uikit::WindowRef window) {
  // Changes Replies under the lock and notifies after releasing it, which wakes both waiting
  // services.
  auto wake = [&replies](auto&& change) {
    {
      std::lock_guard lock(replies->mutex);
      change();
    }
    replies->changed.notify_all();
  };
  // Garbage is skipped; any other result than a record ends the loop.
  for (;;) {
    json record;
    const ui_link::Received got = link.Receive(std::chrono::milliseconds(-1), record);
    if (got == ui_link::Received::kGarbage) continue;
    if (got != ui_link::Received::kRecord) break;
    const std::string kind = record["kind"];
    if (kind == "notice") {
      std::size_t count = 0;
      // The count is filled while adopting the notice and stored before the post, so the window
      // reads the count that belongs to this notice.
      const InstallNotice notice = window_records::AdoptNoticeRecord(record, GetGlobalConfig(), count);
      components->store(count);
      front->PostInstallCtrl(notice);
    } else if (kind == "app_state") {
      front->PostAppInstallCtrl(window_records::AppStateFromRecord(record));
    } else if (kind == "feedback_group") {
      wake([&] { replies->group = window_records::GroupFromRecord(record); });
    } else if (kind == "carousel") {
      std::vector<CarouselImage> images = window_records::CarouselFromRecord(record);
      // The pictures are pinned before they replace the configuration's list.
      carousel::PinCarouselPictures(images);
      GetGlobalConfig().carousel_images.Set(std::move(images));
    } else if (kind == "folder_checked") {
      wake([&] { replies->folder = record; });
    } else if (kind == "clipboard") {
      // The clipboard is written on the UI thread through a posted message; a record without text
      // puts an empty string.
      std::function<void()> put = [text = record.value("text", std::string())] { platform::SetClipboardText(text); };
      window.PostMessage(kMsgRunOnUiThread, 0, uikit::MakePayload(std::move(put)));
    } else if (kind == "close") {
      // Root's close stops the front end, but the loop keeps reading until the link ends.
      front->StopInstallTaskOnce();
    }
  }
  // Root has gone: nothing the window could ask would be done any more.
  wake([&] { replies->gone = true; });
  front->StopInstallTaskOnce();
}

}  // namespace

dialog::DialogServices LinkedDialogServices(ui_link::Link& link) {
  dialog::DialogServices d;
  // The URL argument is not sent; root opens the group link it fetched itself.
  d.open_url_and_copy_diagnosis = [&link](const std::string&, bool copy) {
    link.Send(Service("feedback", {{"copy_diagnosis", copy}}));
  };
  d.open_feedback_page = [&link](bool copy) { link.Send(Service("feedback_page", {{"copy_diagnosis", copy}})); };
  d.send_cancel_install = [&link] { link.Send(Service("cancel_install")); };
  return d;
}

void RunWindowForRoot(ui_link::Link& link, const json& window_record) {
  GlobalConfig& config = GetGlobalConfig();
  const window_records::WindowFacts facts = window_records::AdoptWindowRecord(window_record, config);
  // Reports read the run facts from this process's configuration each time they need them.
  kestrim_report::SetRunFactsSource([] { return GetGlobalConfig().RunFactsForReports(); });
  auto replies = std::make_shared<Replies>();
  auto components = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<InstallWindow> window =
      InstallWindow::CreateShown(LinkedServices(link, facts, replies, components), facts.title, facts.app_icon);
  // The reader holds its own references to Replies, the count and the front end, and is never
  // joined.
  std::thread(ReadRoot, std::ref(link), replies, components, window->front_end(), window->ref()).detach();
  window->Exec();
  // Sent only after Exec returns, which tells root the window has closed.
  link.Send({{"kind", "closed"}});
}
