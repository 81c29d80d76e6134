// Start-up and shut-down of the installer: bring every service up in a fixed order, and down
// again in the opposite direction.
//
// Initialize returns false when the run ends early (a newer installer took over, or another
// installer is already running); the entry then still calls Uninitialize and exits with 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "installer/boot/ui_role.h"
#include "installer/services/ui_process.h"

// The process's command line as one text, for the "[cmd]" log line (main sets it).
void SetCommandLineText(std::string text);

// `stop`, set from any thread, is a stop asked during start-up: it cuts the self-update check.
bool Initialize(const std::atomic<bool>* stop = nullptr);
void Uninitialize();

// The box of a run that finds another installer running, with the window it raises.
BoxTexts ExistingInstallBox(const std::string& sdk_product);

// The UI process Initialize opened the display with, for the window front end; nothing when the
// run shows no window or none can be shown.
std::unique_ptr<UiProcess> TakeWindowUiProcess();

// "svid" under the product's Env key, machine hive then user hive.
void WriteSvid(const std::string& device_id);

// The "env_status" event, without the common event parameters.
void ReportEnvStatus(const std::string& source);

// True when another installer holds the single-instance mutex; otherwise this process now holds
// it for the rest of the run.
bool IsInstallerRunning(uint64_t channel_id, int32_t install_action, bool elevated);

// Removes "install-resources" in the product temporary folder, never following links.
void RemoveInstallResources();
