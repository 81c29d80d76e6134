// A child program for tests: started with an argv vector, its standard output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/time_limit.h"  // TimeLeft, and WaitUntil for the users of a child

namespace testing_support {

class ChildProcess {
 public:
  // Starts `program` with `args`; standard output goes to a pipe, standard error is inherited.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills and reaps a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or nothing at the time-out or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The exit code (128 + signal when killed), or nothing when it still runs at the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

// Runs a program to its end and returns its exit code and standard output.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = TimeLeft());

}  // namespace testing_support
