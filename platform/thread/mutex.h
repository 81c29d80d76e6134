// A mutex the thread-safety analysis can see. With libstdc++ std::mutex carries no
// annotations, so a field marked GUARDED_BY(std::mutex) is not checked; `Mutex` is a
// std::mutex marked as a capability, and `MutexLock` holds it for a scope.
//
// `try_lock_until` waits for the mutex at most until a time of the steady clock (the kernel's
// monotonic clock, as std::chrono::steady_clock), for a holder that may not let go in time.
//
// `MutexLock` may be unlocked and locked again inside its scope (a callback run without the
// mutex), and hands its std::unique_lock to a std::condition_variable (`cv.wait(lock.native())`).
// A wait predicate that reads guarded fields is a lambda marked REQUIRES(mu). Any thread.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <mutex>

#include "platform/thread/annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // False when `deadline` passed before the mutex was free.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    if (since.count() <= 0) return mutex_.try_lock();
    const timespec at{static_cast<time_t>(since.count() / 1'000'000'000),
                      static_cast<long>(since.count() % 1'000'000'000)};
    return ::pthread_mutex_clocklock(mutex_.native_handle(), CLOCK_MONOTONIC, &at) == 0;
  }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // For std::condition_variable; the wait gives the mutex back before it returns.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace platform
