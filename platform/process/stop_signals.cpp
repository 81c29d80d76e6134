#include "platform/process/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace platform::process {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, signal);
  return set;
}

void IgnoreTerminalStops() {
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_IGN);
}

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  IgnoreTerminalStops();
  ::signal(SIGPIPE, SIG_IGN);
}

StopSignalReader::StopSignalReader(Handler handler)
    : handler_(std::move(handler)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const sigset_t set = StopSignalSet();
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_ || !wake_) {
    signals_.reset();
    return;
  }
  // The thread starts with the signals blocked, whatever the creating thread's mask: none of
  // them reaches it as anything but a read.
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

StopSignalReader::~StopSignalReader() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void StopSignalReader::Raise(int signal) {
  if (thread_.joinable()) pthread_kill(thread_.native_handle(), signal);
}

void StopSignalReader::Run() {
  int nth = 0;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // EINTR: nothing is delivered here, but stay safe
    // What was read before the wake is handled first, in order.
    signalfd_siginfo info{};
    while (read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      handler_(static_cast<int>(info.ssi_signo), ++nth);
    }
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace platform::process
