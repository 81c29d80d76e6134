// Connects the dialogs' help buttons to the diagnosis upload and the feedback page, and gives
// the diagnosis what it needs from the installer: the analytics device id, the run's result
// codes, the install settings' version and the checked link opener. Called once on the main
// thread during start-up, after the configuration is read.
#pragma once

namespace dialog {

void InstallFeedbackServices();

}  // namespace dialog
