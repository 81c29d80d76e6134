// Starting and waiting for programs, the way the installer's Windows calls did it.
//
// Arguments are a vector handed to exec; no shell ever sees them. "Open" of a URL or a document
// is xdg-open, run as the interactive user (platform::process::UserForPrograms: at the desk, the
// display's owner); an executable file is run directly by this process.
// Results are Win32 numbers: the child's exit code (128 + signal when a signal ended it), 259
// while it still runs at the time-out, or the error of a failed start (2 for a missing program).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace base {

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;
inline constexpr uint8_t kShowHide = 0;
inline constexpr uint8_t kShowNormal = 1;

// "open" of `file`: a program (path or name on PATH) is started with `parameters`; a URL, a
// document or a folder goes to xdg-open as the interactive user. With wait, waits up to
// timeout_ms and returns the exit code (259 when still running); without wait returns 0 once
// started. `show` is accepted for the callers' sake: a child's window is its own business.
uint32_t ShellExecuteAndWait(const std::string& file, const std::vector<std::string>& parameters, bool wait,
                             const std::filesystem::path& directory, uint8_t show, uint32_t timeout_ms);

// ShellExecuteAndWait with wait, shown normally and a time-out of 5000 ms.
uint32_t ShellOpenAndWait(const std::string& file, const std::vector<std::string>& parameters,
                          const std::filesystem::path& directory);

// Starts a program as the interactive user (never as root on the user's behalf) and waits up to
// 5000 ms. Returns 0 when it was started, storing its exit code (or 259) through exit_code when
// given; 2 when the program does not exist, else the Win32 error of the start.
uint32_t RunAsRestrictedUser(const std::string& path, const std::vector<std::string>& arguments,
                             uint32_t* exit_code = nullptr);

// The "regsvr32 /s <dll>" step: Linux has no COM, so it is logged and nothing is run; always
// 0xFFFFFFFF, the result of a registration that cannot be started.
uint32_t RegisterComServer(const std::string& dll_path);

}  // namespace base
