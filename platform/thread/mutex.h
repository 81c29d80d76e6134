// A mutex the thread-safety analysis can see. With libstdc++ std::mutex carries no
// annotations, so a field marked GUARDED_BY(std::mutex) is not checked; `Mutex` is a
// std::mutex marked as a capability, and `MutexLock` holds it for a scope.
//
// `MutexLock` may be unlocked and locked again inside its scope (a callback run without the
// mutex), and hands its std::unique_lock to a std::condition_variable (`cv.wait(lock.native())`).
// A wait predicate that reads guarded fields is a lambda marked REQUIRES(mu). Any thread.
#pragma once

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
