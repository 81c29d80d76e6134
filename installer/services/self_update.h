// Self-update: at start-up the downloader-policy service may say that a newer installer must take
// this one's place. The newer installer is downloaded, started with "--disable-self-update 1" and
// this process ends its start-up (and exits with 0) without waiting for it.
//
// Downloaded code is run here, so the download is held to a stricter rule than other files: it
// comes over https only (certificate verified, as every transfer), and no longer than
// MaxDownloadBytes (the transfer ends there). Either client's reply counts only when it is a
// success and no redirect. It lands below root's update folder (platform::Folder::
// kUpdateDownloads), held by platform::RootFolder only when every step of it is a tree only root
// can change (else no update), in a fresh folder made for this download relative to that held
// folder ("kestrim-update-" and 16 random hex digits, mode 0700, only this process's user can
// enter it), so nothing another user planted can block or steer it; the file is created there
// with O_EXCL|O_NOFOLLOW under its fixed name. The file is then opened once, checked (our
// regular file, not empty, within the bound) and made executable by its owner only, and that
// descriptor is what is started (fexecve in the forked child), so the file cannot be swapped
// between the check and the start. It runs as the same user, with an argument vector, /dev/null
// as its standard streams (never a terminal this installer holds) and this
// process's environment (the display variables of the window go with it). The file and its folder are removed as soon as the start is confirmed (or the download or
// start failed): the new installer runs from its descriptor and needs neither.
//
// Main thread only, during start-up; blocks for the duration of the requests, unless `cut` is
// set (from any thread: a stop signal during start-up): the environment record's probes, the
// request or download under way and the retry by the second client end then, and no update is
// due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

inline constexpr char kDownloaderPolicyPath[] = "/pc_rjf/devav_get_downloader_policy";

// The whole start-up step: asks the service (unless "disable-self-update" is set), reports each
// step as "installer_update". True when the newer installer was started and start-up must end.
bool TakeOverIfDue(const std::atomic<bool>* cut = nullptr);

// True when the service says an update is due; keeps the reply's download address either way.
bool IsNeedSelfUpdate(const std::atomic<bool>* cut = nullptr);

// The bound of the download unless the setting KESTRIM_SELF_UPDATE_MAX_BYTES (decimal bytes)
// names another.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = 512ull * 1024 * 1024;
std::uint64_t MaxDownloadBytes();

// Downloads the kept address to "kestrim_installer_{}.exe" (the time in 100-ns ticks since 1970
// modulo 10000) in a fresh private folder, and keeps the checked file open for RunNewInstaller.
// False (nothing left behind) when the address is not absolute https, no private folder can be
// made (the update folder fails the root-only rule), both HTTP clients fail or answer with a
// redirect, or the file is empty or over the bound.
bool Update(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
            const std::atomic<bool>* cut = nullptr);

// Starts the checked file of Update with "--disable-self-update 1", without waiting for it, then
// removes the file and its folder.
bool RunNewInstaller();

// "kestrim_installer_{}.exe" for the given time.
std::string InstallerFileName(std::chrono::system_clock::time_point now);

// The private folder of the download Update made, until RunNewInstaller removes it; empty when
// there is none.
std::filesystem::path DownloadFolder();

// The address and path kept by the calls above (for tests and the log).
const std::string& KeptDownloadUrl();
const std::filesystem::path& KeptInstallerPath();

}  // namespace self_update
