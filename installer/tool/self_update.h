// Self-update: at start-up the downloader-policy service may say that a newer installer must take
// this one's place. The newer installer is downloaded, started with "--disable-self-update 1" and
// this process ends its start-up (and exits with 0) without waiting for it.
//
// Downloaded code is run here, so the download is held to a stricter rule than other files: it
// comes over https only (certificate verified, as every transfer), and it lands in a folder of
// the process's temporary folder that only this process's user owns and can enter
// ("kestrim-update-<uid>", mode 0700), created without following links; the file is created
// there with O_EXCL|O_NOFOLLOW under its fixed name and is executable by its owner only. It is
// started directly with an argument vector, as the same user, with this process's environment
// (the display variables of the window go with it).
//
// Main thread only, during start-up; blocks for the duration of the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace self_update {

inline constexpr char kDownloaderPolicyPath[] = "/pc_rjf/devav_get_downloader_policy";

// The whole start-up step: asks the service (unless "disable-self-update" is set), reports each
// step as "installer_update". True when the newer installer was started and start-up must end.
bool TakeOverIfDue();

// True when the service says an update is due; keeps the reply's download address either way.
bool IsNeedSelfUpdate();

// Downloads the kept address to "kestrim_installer_{}.exe" (the time in 100-ns ticks since 1970
// modulo 10000). False when the address is not absolute https, the private folder cannot be
// had, or both HTTP clients fail.
bool Update(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Starts the downloaded installer with "--disable-self-update 1", without waiting for it.
bool RunNewInstaller();

// "kestrim_installer_{}.exe" for the given time.
std::string InstallerFileName(std::chrono::system_clock::time_point now);

// The private folder the new installer is written to (created by Update).
std::filesystem::path DownloadFolder();

// The address and path kept by the calls above (for tests and the log).
const std::string& KeptDownloadUrl();
const std::filesystem::path& KeptInstallerPath();

}  // namespace self_update
