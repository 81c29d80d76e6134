// Start-up and shut-down of the installer: bring every service up in a fixed order, and down
// again in the opposite direction.
//
// Initialize returns false when the run ends early (a newer installer took over, or another
// installer is already running); the entry then still calls Uninitialize and exits with 0.
#pragma once

#include <cstdint>
#include <string>

// The process's command line as one text, for the "[cmd]" log line (main sets it).
void SetCommandLineText(std::string text);

bool Initialize();
void Uninitialize();

// "svid" under the product's Env key, machine hive then user hive.
void WriteSvid(const std::string& device_id);

// The "env_status" event, without the common event parameters.
void ReportEnvStatus(const std::string& source);

// True when another installer holds the single-instance mutex; otherwise this process now holds
// it for the rest of the run.
bool IsInstallerRunning(uint64_t channel_id, int32_t install_action, bool elevated);

// Removes "install-resources" in the product temporary folder, never following links.
void RemoveInstallResources();
