// The signals that ask a run to stop, taken in one place.
//
// SIGINT, SIGQUIT, SIGHUP and SIGTERM (^C, ^\, a terminal that went away, a shutdown) are a
// request to stop, never a cut: BlockStopSignals, on the main thread before any other thread
// starts, blocks them in that thread, so every thread made later inherits the mask and none of
// them ever runs a handler or a default action for them; a StopSignalReader reads them with a
// signalfd on a thread of its own and hands each to its handler, which does the work outside any
// signal context. No terminal stops the process either: SIGTSTP, SIGTTIN and SIGTTOU (^Z, a
// background read or write) and SIGPIPE are ignored. A program started later gets neither the
// mask nor the ignored signals (Launch resets both in the child).
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "platform/file/unique_fd.h"

namespace platform::process {

// SIGINT, SIGQUIT, SIGHUP, SIGTERM.
sigset_t StopSignalSet();

// Ignores SIGTSTP, SIGTTIN and SIGTTOU: no terminal stops the process.
void IgnoreTerminalStops();

// Blocks the stop signals in the calling thread and ignores the terminal's stop signals and
// SIGPIPE. Called on the main thread before any other thread starts.
void BlockStopSignals();

class StopSignalReader {
 public:
  // `handler(signal, nth)`: each stop signal as it is read, on the reader's thread, one after
  // the other; `nth` counts them from 1. Signals that arrived before the reader existed
  // (blocked, so kept pending) come first; a signal that came again before it was read is read
  // once.
  using Handler = std::function<void(int signal, int nth)>;

  explicit StopSignalReader(Handler handler);
  // Ends the reader's thread once a handler under way has returned; signals after that stay
  // blocked and pending, and end nothing.
  ~StopSignalReader();
  StopSignalReader(const StopSignalReader&) = delete;
  StopSignalReader& operator=(const StopSignalReader&) = delete;

  // False when no signalfd could be made: the stop signals then stay blocked and unheard.
  bool reading() const { return signals_.valid(); }
  // Tests: a real signal to the reader's own thread (where the mask holds even in a process
  // whose other threads do not block it).
  void Raise(int signal);

 private:
  void Run();

  Handler handler_;
  UniqueFd signals_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace platform::process
