// Internal to the drevik library: what a call does to the host's signals
// while the child runs.
#ifndef DREVIK_SIGNALS_H
#define DREVIK_SIGNALS_H

#include <signal.h>

#include <vector>

#include "descriptor.h"
#include "drevik.h"

namespace drevik {

// The dispositions that system() changes for the whole process: SIGINT
// and SIGQUIT ignored, and a SIGCHLD that would have the kernel discard
// the child's status set to the default. Counted across the calls that
// wait at once: the first to enter sets them, the last to leave puts back
// what the host had, unless the host changed them meanwhile.
class SharedDispositions {
 public:
  SharedDispositions() = default;
  SharedDispositions(const SharedDispositions&) = delete;
  SharedDispositions& operator=(const SharedDispositions&) = delete;
  ~SharedDispositions() { leave(); }

  [[nodiscard]] Outcome enter();
  void leave();
  // The signals the child must start with at their default action, since
  // the host did not ignore them: SIGINT and SIGQUIT, or either.
  [[nodiscard]] const sigset_t& childDefaults() const { return childDefaults_; }

 private:
  sigset_t childDefaults_{};
  bool entered_ = false;
};

// SIGTERM and SIGHUP are blocked in the calling thread while it waits;
// those the host neither ignores nor blocked already are read from a
// signalfd, to be passed on to the child. Once dropped, the thread's mask
// is back and each signal taken is raised again in the thread, for the
// host.
class CallerSignals {
 public:
  CallerSignals() = default;
  CallerSignals(const CallerSignals&) = delete;
  CallerSignals& operator=(const CallerSignals&) = delete;
  ~CallerSignals();

  [[nodiscard]] Outcome enter();
  // The calling thread's mask as it was, for the child to start with.
  [[nodiscard]] const sigset_t& callerMask() const { return callerMask_; }
  // Readable when a signal is waiting to be taken; -1 when none is watched.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The next signal waiting, or 0 when none is; it will be raised again.
  int take();

 private:
  sigset_t callerMask_{};
  sigset_t watched_{};
  Descriptor fd_;
  std::vector<int> taken_;
  bool masked_ = false;
};

}  // namespace drevik

#endif  // DREVIK_SIGNALS_H
