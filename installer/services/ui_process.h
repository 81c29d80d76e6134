// The UI process: the part of a run that opens the user's display. X11 and Wayland do not
// shield one client of a display from another (any client can send input, and the display's
// settings name GTK modules that GTK loads), so the root process never opens the display
// itself: it starts the installer afresh in the UI role, as the interactive user (ids and
// groups dropped for good, no-new-privileges), with only the environment a display needs, and
// talks to it over one inherited socket (ui_link.h); its standard streams are /dev/null. It draws
// for the user programs are started for (platform::process::UserForPrograms): when the
// interactive user is root, the ordinary user who serves the display (the peer of the
// connection a window makes), and not at all when there is none; a user without an account gets
// no UI process either. Under a sandbox root the same process starts with our own ids.
//
// What it serves is in installer/boot/ui_role.h (the screen's facts, the display and the skin,
// a box, the install window); it ends when root closes the link or its window has closed.
//
// Threads: any thread may start one; one thread uses a UiProcess at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "installer/services/ui_link.h"
#include "platform/process/process.h"

// The argument that starts the installer in its UI role, with the socket as descriptor 3.
inline constexpr char kUiRoleArgument[] = "--ui-process";
inline constexpr int kUiLinkFd = 3;

class UiProcess {
 public:
  // Starts the UI process; nothing (with the reason in `failure`) when it cannot start.
  static std::unique_ptr<UiProcess> Start(std::string& failure);
  ~UiProcess();

  ui_link::Link& link() { return link_; }
  pid_t pid() const { return process_.pid(); }
  // Closes the link and waits up to `wait` for the process to end, then kills it.
  void End(std::chrono::milliseconds wait);

  // The program started in the UI role: the running executable unless a test names another,
  // here or, for a whole installer run, in the setting KESTRIM_UI_PROGRAM (root's own
  // environment, as every setting). Whatever it names runs as the user the UI process draws
  // for, with the same dropped ids and environment, so it can do nothing that user cannot.
  static void SetProgramForTest(std::filesystem::path program);

 private:
  UiProcess(ui_link::Link link, platform::process::Process process)
      : link_(std::move(link)), process_(std::move(process)) {}

  ui_link::Link link_;
  platform::process::Process process_;
};
