// Internal to the drevik library: what a call does to the signals of the
// thread that makes it.
#ifndef DREVIK_SIGNALS_H
#define DREVIK_SIGNALS_H

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "descriptor.h"
#include "drevik.h"

namespace drevik {

// The stop signals a call passes on to the child.
inline constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Milliseconds from `now` until `when`, rounded up, and 0 once it has
// passed: a timeout for poll.
[[nodiscard]] inline int msUntil(std::chrono::steady_clock::time_point when,
                                 std::chrono::steady_clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(ms > 0 ? ms : 0);
}

// Whether SIGCHLD is ignored, or has SA_NOCLDWAIT, in this process, so
// that the kernel discards the status of every child as it ends.
[[nodiscard]] bool childrenDiscarded();

// What one call does to signals, for its life:
//
// The stop signals, SIGINT, SIGQUIT, SIGTERM and SIGHUP, are blocked in
// the calling thread alone, and those the caller neither ignores nor
// blocked are read from a signalfd, to be passed on to the child. When
// dropped, the thread's mask is put back and each signal taken is raised
// again in the thread, for the caller's own handler or default action.
//
// A SIGCHLD that would have the kernel discard the child's status is set
// to the default (keeping the host's handler, if any) while any call
// waits: the first call to enter sets it, the last to leave puts back
// what the host had, unless the host changed it meanwhile. It is the one
// disposition a call changes.
//
// A signal sent to the whole process is left for a while to the host's
// other threads, which may take it; only if none has after kGrace is it
// taken as the calling thread's. `owned` are signals the caller blocked
// itself just so that they would be passed on: they are taken at once,
// and the child starts with them unblocked.
class CallSignals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kGrace = std::chrono::milliseconds(50);

  explicit CallSignals(const sigset_t& owned) : owned_(owned) {}
  CallSignals(const CallSignals&) = delete;
  CallSignals& operator=(const CallSignals&) = delete;
  ~CallSignals();

  [[nodiscard]] Outcome enter();
  // The signal mask the child starts with: the caller's, less `owned`.
  [[nodiscard]] const sigset_t& childMask() const { return childMask_; }
  // The signalfd to poll, or -1 while none is watched or a grace runs.
  [[nodiscard]] int pollFd(Clock::time_point now) const;
  // Milliseconds until a running grace ends; -1 when none runs.
  [[nodiscard]] int timeoutMs(Clock::time_point now) const;
  // Whether a grace has run out and next() should look again.
  [[nodiscard]] bool due(Clock::time_point now) const { return graceRuns_ && now >= graceEnd_; }
  // The next signal to pass on, or 0 when there is none now.
  int next(Clock::time_point now);

 private:
  [[nodiscard]] bool mayTake(int sig, Clock::time_point now,
                             std::optional<std::uint64_t>& thread) const;
  [[nodiscard]] int takeOne(const sigset_t& pending, Clock::time_point now);

  sigset_t owned_;
  sigset_t callerMask_{};
  sigset_t childMask_{};
  sigset_t watched_{};
  Descriptor fd_;
  std::array<int, 4> taken_{};
  std::size_t takenCount_ = 0;
  Clock::time_point graceEnd_{};
  bool graceRuns_ = false;
  bool masked_ = false;
  bool childEntered_ = false;
};

}  // namespace drevik

#endif  // DREVIK_SIGNALS_H
