// Internal to the drevik library: what a call does to the signals of the
// thread that makes it.
#ifndef DREVIK_PROCESS_CALL_SIGNALS_H
#define DREVIK_PROCESS_CALL_SIGNALS_H

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "process/descriptor.h"
#include "process/result.h"
#include "process/sigchld.h"

namespace drevik {

// The termination signals, which a call passes on to the child.
inline constexpr std::array<int, 4> kTerminationSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// kTerminationSignals as a signal set.
[[nodiscard]] inline sigset_t terminationSignalSet() {
  sigset_t endings;
  sigemptyset(&endings);
  for (const int sig : kTerminationSignals) {
    sigaddset(&endings, sig);
  }
  return endings;
}

// What one call does to signals, for its life: the termination signals
// are held in the calling thread (one sent to the whole process is left
// to the host's other threads for kLeftToOtherThreads first), passed on to the child
// and raised again when dropped; doc/library.md ("What a call does to the
// program around it") has the rules. Those the caller neither ignores nor
// blocked are read from a signalfd, and SIGCHLD keeps the child's status
// meanwhile (StatusesKept). `blockedForCall` are signals the caller blocked itself
// just so that they would be passed on: they are taken at once, and the
// child starts with them unblocked.
class CallSignals {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLeftToOtherThreads = std::chrono::milliseconds(50);

  [[nodiscard]] static Result<CallSignals> enter(const sigset_t& blockedForCall);

  CallSignals(CallSignals&& other) noexcept;
  CallSignals& operator=(CallSignals&&) = delete;
  CallSignals(const CallSignals&) = delete;
  CallSignals& operator=(const CallSignals&) = delete;
  ~CallSignals();

  // The signal mask the child starts with: the caller's, less
  // `blockedForCall`.
  [[nodiscard]] const sigset_t& childMask() const { return childMask_; }
  // The signalfd to poll, or -1 while none is watched or a grace runs.
  [[nodiscard]] int pollFd(Clock::time_point now) const;
  // Whether a grace has run out and next() should look again.
  [[nodiscard]] bool due(Clock::time_point now) const { return graceRuns_ && now >= graceEnd_; }
  // The next signal to pass on, or 0 when there is none now.
  [[nodiscard]] int next(Clock::time_point now);
  // When a running grace ends; nothing while none runs, when `now` may
  // be kClockUnread.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const {
    return graceRuns_ ? std::optional(graceEnd_) : std::nullopt;
  }

 private:
  CallSignals(const sigset_t& blockedForCall, const sigset_t& callerMask, StatusesKept statuses);

  [[nodiscard]] bool mayTake(int sig, Clock::time_point now, std::uint64_t threadPending) const;
  [[nodiscard]] bool needsThreadPending(const sigset_t& pending, Clock::time_point now) const;
  [[nodiscard]] int takeOne(const sigset_t& pending, Clock::time_point now);
  void remember(int sig);

  sigset_t blockedForCall_;
  sigset_t callerMask_;
  sigset_t childMask_{};
  sigset_t watched_{};
  StatusesKept statuses_;
  Descriptor fd_;
  std::array<int, 4> taken_{};
  std::size_t takenCount_ = 0;
  Clock::time_point graceEnd_;
  bool graceRuns_ = false;
  bool masked_ = true;  // false once moved from
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_CALL_SIGNALS_H
