// Internal to the drevik library: where a call may be cancelled.
#ifndef DREVIK_PROCESS_CANCEL_H
#define DREVIK_PROCESS_CANCEL_H

#include <pthread.h>

namespace drevik {

// A call is a cancellation point only where it waits for the child, in
// poll: from there the unwinding passes the Child, which kills and reaps
// it, and every other owner, each of which undoes its part. Anywhere
// else a cancellation would start the unwinding in the middle of a step
// (a close in a destructor, which must not throw, the start, the
// restoring of the signal state), so for the whole call cancellation is
// disabled, and enabled, as the caller had it, around the poll alone.
// Where no wait is held at all, one holds cancellation off for a scope
// that must not be cut short: the killing and reaping of a dropped
// Child, the start, the stop callback in the thread that requests it.
class CancelOnlyInWait {
 public:
  CancelOnlyInWait() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_); }
  CancelOnlyInWait(const CancelOnlyInWait&) = delete;
  CancelOnlyInWait& operator=(const CancelOnlyInWait&) = delete;
  ~CancelOnlyInWait() { pthread_setcancelstate(caller_, nullptr); }

  // Runs `wait`, a blocking system call, with the caller's cancel state:
  // the one moment at which the call can be cancelled.
  template <class Wait>
  auto waitCancellably(Wait wait) const {
    pthread_setcancelstate(caller_, nullptr);
    const Disabled after;
    return wait();
  }

 private:
  // Leaves cancellation disabled again, also when `wait` was cancelled.
  struct Disabled {
    Disabled() = default;
    Disabled(const Disabled&) = delete;
    Disabled& operator=(const Disabled&) = delete;
    ~Disabled() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
  };

  int caller_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_CANCEL_H
