// Mutex, MutexLock and CondVar: a mutex whose users say what it guards, in
// annotations that clang checks (-Wthread-safety, on in clang builds) and other
// compilers ignore, and a condition variable that waits on it.
//
// A field marked QUARN_GUARDED_BY(mu) may be touched only while mu is held; a function
// marked QUARN_EXCLUDES(mu) takes mu itself, so its caller must not hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif

#define QUARN_CAPABILITY(x) QUARN_THREAD_ANNOTATION(capability(x))
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
#define QUARN_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(guarded_by(x))
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace quarn {

class QUARN_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUARN_ACQUIRE() { m_.lock(); }
  void unlock() QUARN_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// MutexLock holds a Mutex for its own lifetime.
class QUARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QUARN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QUARN_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// CondVar: waits for a change that others make under one Mutex. Every wait is
// called with the mutex held, returns with it held, and lets it go meanwhile; waits
// may end early, so callers look at their condition again in a loop of their own
// (where the analysis sees the lock held).
class CondVar {
 public:
  void wait(Mutex& mu) QUARN_REQUIRES(mu) { cv_.wait(mu); }
  // waitFor waits at most d; false when d passed.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) QUARN_REQUIRES(mu) {
    return cv_.wait_for(mu, d) == std::cv_status::no_timeout;
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// sleepUnlessStopped sleeps for d, or until stop is requested: true when it was. For
// the threads that wake a period at a time and end with their owner.
template <class Rep, class Period>
bool sleepUnlessStopped(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex m;  // guards nothing: the wait needs one
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  wake.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace quarn
