// The installer started in its UI role (ui_process.h): it serves the one request root sends over
// the socket at descriptor 3 and ends. Nothing else of a run starts here: no log, no settings,
// no registry, no analytics, no IPC; whatever it learns goes back over the socket.
#pragma once

#include <chrono>
#include <optional>

#include "installer/services/ui_link.h"
#include "kits/uikit/host.h"

// The UI role's entry; returns the process's exit code.
int RunUiRole(int link_fd);

// Root's side of "screen": the primary screen's facts from a UI process, handed to the analytics
// getters; without a display, or when the UI process cannot read one, the getters keep their
// "unknown" values and the log says why.
void ReadScreenFactsThroughUiProcess();

// The "screen" exchange on root's side: the facts when the UI process gave a well-formed reply
// within `bound`, each within what a screen can be; nothing (and a log line) otherwise.
std::optional<uikit::ScreenMetrics> AskScreenFacts(ui_link::Link& link, std::chrono::milliseconds bound);
