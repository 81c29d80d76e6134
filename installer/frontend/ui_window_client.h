// The install window in the UI process: built from the root process's "window" record, it draws
// and takes the person's clicks here, and hands every action on the run or the machine to root
// as a record (window_records.h). A reader thread takes root's records: the flow's notices and
// the store's app states go to the window as posts, the support group and the carousel pictures
// into this process's configuration, "close" and a link root closed end the window.
//
// Threads: the window on the calling (main) thread; the reader on its own, never joined (the UI
// process ends right after the window).
#pragma once

#include <nlohmann/json.hpp>

#include "installer/dialog/dialog_services.h"
#include "installer/services/ui_link.h"

// The message and feedback boxes' services in the UI process: their help links and the confirm
// button's "cancel_install" are asked of root.
dialog::DialogServices LinkedDialogServices(ui_link::Link& link);

// Runs the window for the "window" record; returns once it has closed and root has been told.
void RunWindowForRoot(ui_link::Link& link, const nlohmann::json& window_record);
