#include "installer/global_config.h"
#include "installer/impl/install.h"

// The install stage comes with its own change; until then a run that reaches it fails openly.
InstErrorCode Install::InstallStage() {
  NotifyInstallStart();
  return BadExit("install stage not available");
}
