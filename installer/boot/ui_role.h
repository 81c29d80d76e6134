// The installer started in its UI role (ui_process.h): it serves what root asks over the socket at
// descriptor 3 ("screen", "open" the display and read the skin, show a "box", run the
// "window") and ends when root closes the link or the window has closed. Nothing else of a run
// starts here: no log file, no settings, no registry, no analytics client, no IPC; its log
// lines and events, and whatever it learns, go back over the socket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "installer/services/ui_link.h"
#include "installer/services/ui_process.h"
#include "kits/uikit/host.h"

// The UI role's entry; returns the process's exit code.
int RunUiRole(int link_fd);

// Root: a UI process when DISPLAY or WAYLAND_DISPLAY names a display (nothing otherwise, or with
// the reason in the log when it cannot start). Started first in start-up, so that its exec and
// GTK's start run beside root's own.
std::unique_ptr<UiProcess> StartUiProcess();

// Root, for a run with a window: asks the UI process to open the display and read the skin, then
// waits for it. The UI process once it has (the screen's facts go to the analytics getters);
// nothing, with the reasons in the log, when no window can be shown.
void AskToOpenDisplay(UiProcess& ui);
std::unique_ptr<UiProcess> AwaitDisplayOpened(std::unique_ptr<UiProcess> ui);

// Root: a message box drawn by the UI process; returns when the person closed it or the UI
// process ended.
struct BoxTexts {
  std::string card_id;
  std::string source_card_id;
  std::string title;
  std::string content;
  std::string confirm;
  std::string cancel;
  std::string raise_class;  // a window of this class is raised after the box
};
void ShowBoxThroughUi(UiProcess& ui, const BoxTexts& box);

// The "box" record, and the UI process's side of it: the box shown, the window of its class
// raised once it was answered, then "box_closed" with the result.
nlohmann::json BoxRecord(const BoxTexts& box);
void ShowBoxForRoot(ui_link::Link& link, const nlohmann::json& request);

// Root's side of "screen": the primary screen's facts from a UI process, handed to the analytics
// getters; without a display, or when the UI process cannot read one, the getters keep their
// "unknown" values and the log says why.
void ReadScreenFactsThroughUiProcess(std::unique_ptr<UiProcess> ui);

// The "screen" exchange on root's side: the facts when the UI process gave a well-formed reply
// within `bound`, each within what a screen can be; nothing (and a log line) otherwise.
std::optional<uikit::ScreenMetrics> AskScreenFacts(ui_link::Link& link, std::chrono::milliseconds bound);
