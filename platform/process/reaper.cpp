/*
 * HandToReaper creates one Reaper on first use and passes each abandoned child to it. Add queues
 * the pid and pidfd under the mutex, then bumps the eventfd so that the thread's poll returns. Run
 * moves the queue into its own list and polls the eventfd together with every pidfd. It reaps each
 * child whose pidfd is ready, closes that pidfd, and keeps the rest for the next round.
 */
#include "platform/process/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/thread/mutex.h"

namespace platform::process {
namespace {

// One thread polls the pidfds of abandoned children and reaps each one as it ends. It lives
// until the process exits (never joined: a child may outlive every caller).
class Reaper {
 public:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Run(); }).detach();
  }

  void Add(pid_t pid, int pidfd) {
    {
      MutexLock guard(lock_);
      pending_.push_back({pid, pidfd});
    }
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  void Run() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        MutexLock guard(lock_);
        children.insert(children.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Child& c : children) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
      // After EINTR the revents fields keep the zeros they were built with, so every child stays
      // listed.
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
      }
      std::vector<Child> running;
      for (size_t i = 0; i < children.size(); ++i) {
        if (fds[i + 1].revents == 0) {
          running.push_back(children[i]);
          continue;
        }
        siginfo_t info{};
        // WNOHANG because a readable pidfd already means the child ended; the pidfd is closed
        // whatever waitid returns.
        waitid(P_PIDFD, static_cast<id_t>(children[i].pidfd), &info, WEXITED | WNOHANG);
        close(children[i].pidfd);
      }
      children.swap(running);
    }
  }

  int wake_;
  Mutex lock_;
  std::vector<Child> pending_ GUARDED_BY(lock_);
};

}  // namespace

void HandToReaper(pid_t pid, int pidfd) {
  static Reaper* reaper = new Reaper;  // intentionally never destroyed
  reaper->Add(pid, pidfd);
}

}  // namespace platform::process
