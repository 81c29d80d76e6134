// The crash log: one "Crash!!!" line in the installer's log for every fatal signal and for a
// C++ exception that nothing caught, and one plain line for every C++ exception thrown in the
// process (also one the program catches itself); then the signal or the exception goes on.
//
// `RegisterExceptionHandler` installs `ExceptionHandler` for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT on an alternate stack (of the registering thread). The handler formats
//   "<time prefix>[<thread id>.<process id>][ExceptionHandler]: Crash!!!, exception code: <signal>,
//    exception address: 0x<hex>"
// on its own stack without allocating, writes it and its line end with one write(2) to the
// log's file (so no line of another thread can come between them), puts back the handler that
// was there before (the default action, or a sanitizer's) and lets the signal go on to it. The time prefix uses the UTC offset taken at registration (localtime is not
// async-signal-safe).
//
// Throws: this unit defines `__cxa_throw`, so every throw of an executable that links it comes
// here first. Once `RegisterExceptionHandler` has run, it writes
//   "<time prefix>[<thread id>.<process id>][ExceptionHandler]: exception thrown: <type>, at 0x<hex>"
// with the exception's type (demangled) and the throwing call's return address, with one
// write(2) and no lock, on the throwing thread; then it hands the throw to the next
// `__cxa_throw` (the C++ runtime's, or a sanitizer's in front of it). A throw made while a line
// is being written on the same thread is not logged. Before registration it only hands on.
// Registration also sets the terminate handler: an exception that nothing catches (or that
// leaves a function that must not throw) writes the crash line with its type in place of the
// code and the address of its throw, then the earlier terminate handler aborts; that abort
// writes no second crash line.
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

// The crash line of an exception nothing caught: `type_name` in place of the code (cut so that
// the address always fits). Allocates nothing.
std::size_t FormatExceptionLine(char* buffer, std::size_t capacity, int64_t unix_ms, int64_t utc_offset_s,
                                uint32_t thread_id, uint32_t process_id, const char* type_name, uint64_t address);

// The plain line of a throw, "exception thrown: <type_name>, at 0x<address>" (the type name
// cut so that the address always fits). Allocates nothing.
std::size_t FormatThrowLine(char* buffer, std::size_t capacity, int64_t unix_ms, int64_t utc_offset_s,
                            uint32_t thread_id, uint32_t process_id, const char* type_name, uint64_t address);

}  // namespace sysinfo
