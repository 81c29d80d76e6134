// The install stage of the fresh install: registry values, the archive plugin, then per
// component extraction, key-file check and "Setup.exe"; afterwards the product's registration,
// the OEM cache clean-up and counter. The folders made for it are held, and a run that finds
// one swapped after an extraction, a "Setup.exe" or the registration fails. The mark that a registration is pending is cleared by the
// front end's desktop link step, the last effect of an install.
#include <chrono>
#include <system_error>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "installer/global_config.h"
#include "installer/flow/install.h"
#include "report/flow_events.h"
#include "report/installer_events.h"

InstErrorCode Install::InstallStage() {
  // A stop that came during the download: nothing of the install stage is begun.
  if (StopsBefore("the install stage")) return BadExit("install stopped");
  NotifyInstallStart();
  if (!RequestCompInfo()) {
    // Without a cached list nothing wrote an error code; a 0 here would let the run end as a
    // success after its failure was published.
    GetGlobalConfig().RecordResult(kInstClientUpdateFailed, {}, {kInstSuccess});
    return BadExit("request compinfo fail");
  }
  // Made here, below parents that pass now, whatever was checked when the folder was chosen;
  // the registry names the install folder only once it stands.
  GlobalConfig& config = GetGlobalConfig();
  if (!MakeDownloadFolder(kInstExtractFailed, false) ||
      !MakeRootFolder(config.install_dir.Get(), kInstSetupFailed)) {
    return BadExit("make folders fail");
  }
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  base::WriteLogLine("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  base::WriteLogLine("install comps success");
  // Once begun, the registration runs to its end: a stop waits for it.
  if (StopsBefore("the registration")) return BadExit("install stopped");
  StepUnderWay step(*this, "the registration",
                    "the product key as the stop found it, its pending mark included (the next run installs again)");
  if (!SetPostRegistry()) return BadExit("set post registery fail");
  base::WriteLogLine("set post registery success");
  // Every step is attempted; a lost one fails the run like the version above, and the mark
  // written with the install folders stays for the next run to install again. A task the stop
  // gave up on begins none of them.
  if (LeftBefore("the uninstall entry")) return BadExit("install stopped");
  const bool entry = SetUninstallEntry();
  if (LeftBefore("the auto-start switch")) return BadExit("install stopped");
  const bool switches = SetAutoStartSwitch();
  if (LeftBefore("the OEM counter")) return BadExit("install stopped");
  const bool counted = !services_.update_oem_counter || services_.update_oem_counter("rjf");
  if (!entry || !switches || !counted) {
    config.RecordResult(kInstRegistryFailed);
    return BadExit("set post registery fail");
  }
  // A folder swapped while the product was set up or registered: what was written through it
  // may be elsewhere, and the product key goes with the failure.
  if (!HeldFoldersStand(kInstSetupFailed)) return BadExit("install folders swapped");
  // The registration is complete: the task ends here, unless the stop gave up on it during the
  // registration (the mark stays, and the next run installs again).
  if (!Settle()) return EndAbandoned();
  // The cached list goes only with a complete registration: the next run may need it again.
  if (from_oem_cache_ && services_.oem_remove) services_.oem_remove(config.install_config.channel());
  NotifyInstallEnd();
  // The mark goes with the front end's desktop link, made after the flow: a run stopped before
  // that installs again (CreateDesktopLinkOnce).
  config.registration_done = true;
  return kInstSuccess;
}

bool Install::InstallComps() {
  GlobalConfig& config = GetGlobalConfig();
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    const int32_t type = static_cast<int32_t>(component.type);
    const bool engine = component.type == ComponentType::kEngine;
    config.current_component.Set(component.name);
    component_install_start_ = SteadyNowNs();
    kestrim_report::ReportInstallerStage(3, true, type, 0);

    const std::filesystem::path folder = ExtractionFolder(component);
    if (StopsBefore("extracting " + component.name)) return false;
    NotifyInstalling(i, component.type);
    base::WriteLogLine("start install {}", component.name);

    if (!UnzipComponent(component, folder) || !HeldFoldersStand(kInstExtractFailed)) {
      if (engine && !abandoned()) kestrim_report::ReportEngineInstallFailed("extract error");
      return false;
    }
    base::WriteLogLine("extract file success");
    if (!CheckIntegrity(component, folder)) {
      if (engine) kestrim_report::ReportEngineInstallFailed("check integrity error");
      return false;
    }
    if (StopsBefore("the set-up of " + component.name)) return false;
    if (!ExecuteSetup(component, folder) || !HeldFoldersStand(kInstSetupFailed)) {
      if (engine && !abandoned()) kestrim_report::ReportEngineInstallFailed("execute setup error");
      return false;
    }
    base::WriteLogLine("execute setup success");
    if (LeftBefore("the end of " + component.name + "'s install")) return false;
    if (engine) kestrim_report::ReportFlowEvent("engine_installed");
    kestrim_report::ReportInstallerStage(3, false, type, ElapsedMs(component_install_start_));

    if (config.install_ui == 1) {
      std::error_code ec;
      std::filesystem::remove(ArchivePath(component), ec);
    }
    base::WriteLogLine("install success {}", component.name);
  }
  config.current_component.Set("");
  return true;
}
