// The lock of a piece of process-wide state (the library passphrase setting, the DRBG).
//
// A fork() in one thread while another thread holds such a lock would leave the child with a
// lock that nobody in it can release: its next operation would wait for ever. So the first use
// of a lock installs fork handlers for it: before a fork the forking thread takes the lock (no
// other thread is inside the guarded section while the address space is copied), and afterwards
// the parent and the child each release their copy. No two of these locks are ever held at once
// by the library, so the handlers cannot deadlock one another.
#ifndef ZRK_UTIL_LOCK_INTERNAL_H
#define ZRK_UTIL_LOCK_INTERNAL_H

#include <pthread.h>

namespace zrk_util {

// Holds the process-wide mutex M (statically initialised with PTHREAD_MUTEX_INITIALIZER) for
// one scope.
template <pthread_mutex_t &M>
class ProcessLock {
 public:
  ProcessLock() noexcept {
    pthread_once(&installed_, install);
    pthread_mutex_lock(&M);
  }
  ~ProcessLock() { pthread_mutex_unlock(&M); }
  ProcessLock(const ProcessLock &) = delete;
  ProcessLock &operator=(const ProcessLock &) = delete;

 private:
  static void install() noexcept { pthread_atfork(before_fork, after_fork, after_fork); }
  static void before_fork() noexcept { pthread_mutex_lock(&M); }
  static void after_fork() noexcept { pthread_mutex_unlock(&M); }

  static inline pthread_once_t installed_ = PTHREAD_ONCE_INIT;
};

}  // namespace zrk_util

#endif
