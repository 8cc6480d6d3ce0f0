// Internal to the drevik library: the clock of a call's deadlines, read
// only where one is held.
#ifndef DREVIK_PROCESS_CLOCK_H
#define DREVIK_PROCESS_CLOCK_H

#include <chrono>

namespace drevik {

// Milliseconds from `now` until `when`, rounded up, and 0 once it has
// passed: a timeout for poll.
[[nodiscard]] inline int msUntil(std::chrono::steady_clock::time_point when,
                                 std::chrono::steady_clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(ms > 0 ? ms : 0);
}

// The time passed in while no deadline is held, so that a run nothing
// times never reads the clock (its first read faults in the kernel's
// clock page); where a deadline starts from it, the clock is read then.
inline constexpr std::chrono::steady_clock::time_point kClockUnread =
    std::chrono::steady_clock::time_point::min();

// `now`, or the clock's time where `now` is kClockUnread.
[[nodiscard]] inline std::chrono::steady_clock::time_point readIfUnread(
    std::chrono::steady_clock::time_point now) {
  return now == kClockUnread ? std::chrono::steady_clock::now() : now;
}

}  // namespace drevik

#endif  // DREVIK_PROCESS_CLOCK_H
