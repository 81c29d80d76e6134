// Who ended the run, as the front ends name it: the part of the run's ending (RunEnding,
// installer/flow/run_ending.h) that only front ends set and read.
#pragma once

#include "installer/flow/run_ending.h"

namespace installer {

enum class EndSource : int {
  kNone = 0,     // nothing has ended the run yet
  kWindowGone,   // the UI process went, hung or sent garbage: the person's quit without the exit
  kWindowExit,   // the window's own exit
  kCallersStop,  // the caller's stop (or a window the UI process never took)
  kSignal,       // a stop signal to root's run
};

}  // namespace installer
