// The judge of a root run: what the "strace -f" record of a run (written with RecordArguments)
// shows root doing that the interactive user could have steered.
//
// Offences, each counted by call and path with the reason:
// - a call by a process running as root that names a path with a step the user can change
//   (tests/e2e/root_run/changeable_step.h).
//
// Programs: every program the run's processes started, with the effective uid it started as.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/root_run/changeable_step.h"

namespace root_run {

struct Program {
  uid_t uid;          // the effective uid it started as
  std::string path;   // as started (the descriptor's path when started from a descriptor)
  std::string name;   // its argv[0]
  // "uid 0 /opt/x/Setup.exe (Setup.exe)"
  std::string Line() const;
};

struct Judgement {
  // "2x openat /home/u/x  (/home/u is owned by uid 65534)", one per call and path, sorted.
  std::vector<std::string> offences;
  // In the order they started.
  std::vector<Program> programs;
  // Both lists, for a test's message or file.
  std::string Text() const;
};

// What a run is judged against besides its user.
struct Rules {
  // The owner of the display the run's variables name (DISPLAY, WAYLAND_DISPLAY): the user's
  // when not given; 0 for root at the desk.
  std::optional<uid_t> display_owner;
  // Programs (by base name) root may start with the display in its variables, besides the
  // run's first program: the installer itself, which hands the display to its UI process.
  std::vector<std::string> display_programs;
};

// The judgement of `record` for a run on behalf of `user`, made while the run's machine still
// stands (the folders are judged as they are then).
Judgement Judge(std::string_view record, const User& user, const Rules& rules = {});

// The arguments strace needs before "--" to write the record the judge reads into `record`.
std::vector<std::string> RecordArguments(const std::string& record);

}  // namespace root_run
