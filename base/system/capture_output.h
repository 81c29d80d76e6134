// Runs a program and collects what it writes to standard output and standard error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace base {

// Starts argv[0] (searched on PATH) with the given arguments, no shell and standard input from
// /dev/null, and returns everything it wrote to standard output and standard error, as it wrote
// it. Empty when it cannot be started, or when it has not finished (closed its output and
// exited) within `timeout`; then it is killed.
std::string RunAndCaptureOutput(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace base
