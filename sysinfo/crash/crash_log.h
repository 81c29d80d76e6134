// The crash log: one line in the installer's log for every fatal signal, then the signal goes on.
//
// `RegisterExceptionHandler` installs `ExceptionHandler` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT on an alternate stack (of the registering thread). The handler formats
//   "<time prefix>[<thread id>.<process id>][ExceptionHandler]: Crash!!!, exception code: <signal>,
//    exception address: 0x<hex>"
// on its own stack without allocating, writes it and its line end with one write(2) to the
// log's file (so no line of another thread can come between them), puts back the handler that
// was there before (the default action, or a sanitizer's) and lets the signal go on to it. The time prefix uses the UTC offset taken at registration (localtime is not
// async-signal-safe).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace sysinfo {

// Once per process; later calls do nothing. False when no handler could be installed.
bool RegisterExceptionHandler();

// The signal handler itself.
void ExceptionHandler(int signal_number, siginfo_t* info, void* context);

// Formats the crash line (no newline) into `buffer`; returns its length. Async-signal-safe.
// `unix_ms` is the wall-clock time in milliseconds, `utc_offset_s` the local offset.
std::size_t FormatCrashLine(char* buffer, std::size_t capacity, int64_t unix_ms, int64_t utc_offset_s,
                            uint32_t thread_id, uint32_t process_id, uint64_t code, uint64_t address);

}  // namespace sysinfo
