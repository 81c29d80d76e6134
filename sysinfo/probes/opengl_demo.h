// The OpenGL demo result: the exit code of the product's checker "opengl_checker.exe", run at
// most once per process in the background and remembered as REG_QWORD "OpenglDemoResult" in
// the machine hive's "Env" key. -10240 means no result is known yet.
//
// The checker is product code run on the user's behalf, so it runs only when it can be trusted
// and never with root's rights: it must be a regular file (not a link) in the application
// component's folder, owned by root or by the owner of the installer's own executable, and
// neither it nor its folder may be writable by group or others. It runs directly (an argument
// vector, no shell) as the interactive user, never as root; an interactive user that is root
// runs nothing. A checker that may not run counts as missing: nothing is stored.
//
// GetOpenglDemoResult may be called from any thread; the background run is a detached thread
// that the process does not wait for, so it uses nothing but the registry store and the values
// it was handed (it may outlive the process's singletons).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace sysinfo {

inline constexpr std::int32_t kOpenglResultUnknown = -10240;
inline constexpr const char* kOpenglCheckerName = "opengl_checker.exe";

// Starts the checker in `folder` and waits for it without limit; returns its exit code, or the
// Win32 error of a failed start. Tests replace it.
using OpenglCheckerRunner = std::function<std::uint32_t(const std::filesystem::path& checker)>;

// The stored result, or -10240 when none is stored; then, once per process (and only when the
// checker may run, which is decided here), a background thread runs it with the runner (the
// real one when empty) and stores its result.
std::int32_t GetOpenglDemoResult(const OpenglCheckerRunner& runner = {});

// Runs the checker once (a stored 0 means "done, do nothing") and stores its result. Returns
// the result, or 0 when nothing ran.
std::int32_t RunOpenglChecker(const OpenglCheckerRunner& runner = {});

// The rules above for the checker file; `owner` is the installer executable's owner.
bool IsTrustedProductProgram(const std::filesystem::path& file, uid_t owner);

// The real runner: as the interactive user (refused when that is root), working folder = the
// checker's folder.
std::uint32_t RunCheckerAsUser(const std::filesystem::path& checker);

// Tests: waits until the background run of this process (if one was started) has finished.
void WaitForOpenglCheckerForTest();

}  // namespace sysinfo
