// Internal to the drevik library: a caller's request to stop the call,
// made readable for poll, and what the call does about it.
#ifndef DREVIK_PROCESS_STOP_REQUEST_H
#define DREVIK_PROCESS_STOP_REQUEST_H

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "process/cancel.h"
#include "process/clock.h"
#include "process/descriptor.h"
#include "process/failure.h"
#include "process/result.h"

namespace drevik {

// An eventfd that becomes readable once a stop is requested on the token
// (none for a token on which no stop can be requested), and the stop's
// escalation: SIGTERM when it is acted on, SIGKILL kKillAfter later.
class StopRequest {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKillAfter = std::chrono::seconds(2);

  [[nodiscard]] static Result<StopRequest> watch(std::stop_token token) {
    StopRequest stop(std::move(token));
    if (!stop.token_.stop_possible()) {
      return stop;
    }
    Result<Descriptor> fd =
        aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "cannot create an eventfd",
                             "cannot move an eventfd");
    if (!fd.ok()) {
      return std::move(fd).error();
    }
    stop.fd_ = std::move(fd).value();
    // Runs at once if a stop was requested already, else in the thread
    // that requests it. On the heap, since a callback cannot move.
    stop.notify_ =
        std::make_unique<std::stop_callback<Notify>>(stop.token_, Notify{stop.fd_.get()});
    return stop;
  }

  [[nodiscard]] bool requested() const { return token_.stop_requested(); }
  // Whether the eventfd, readable, tells of a stop: it is read empty, and
  // only a stop requested on the token counts, not what a host wrote to
  // its closed standard stream while the eventfd sat there, on its way
  // above 2.
  [[nodiscard]] bool notified() {
    std::uint64_t count = 0;
    static_cast<void>(::read(fd_.get(), &count, sizeof count));
    return token_.stop_requested();
  }
  // The eventfd to poll while the stop is not acted on, else -1.
  [[nodiscard]] int fd() const { return acted_ ? -1 : fd_.get(); }
  [[nodiscard]] bool actedOn() const { return acted_; }
  // When the SIGKILL is due; nothing before the stop is acted on or once
  // it is sent, when `now` may be kClockUnread.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const {
    return acted_ && !killed_ ? std::optional(killAt_) : std::nullopt;
  }

  // The signal to send now: SIGTERM when the stop `came` (the eventfd
  // told of it), SIGKILL once, kKillAfter later; else 0.
  [[nodiscard]] int signalFor(bool came, Clock::time_point now) {
    if (came && !acted_) {
      acted_ = true;
      killAt_ = readIfUnread(now) + kKillAfter;
      return SIGTERM;
    }
    if (!acted_ || killed_ || now < killAt_) {
      return 0;
    }
    killed_ = true;
    return SIGKILL;
  }

 private:
  struct Notify {
    int fd;
    // Runs in whichever thread requests the stop, which may be one the
    // host cancels: write is a cancellation point, and this must not throw.
    void operator()() const noexcept {
      const CancelOnlyInWait cancelHeldOff;
      const std::uint64_t one = 1;
      static_cast<void>(::write(fd, &one, sizeof one));
    }
  };

  explicit StopRequest(std::stop_token token) : token_(std::move(token)) {}

  std::stop_token token_;
  Descriptor fd_;
  // Declared after fd_, so that it is dropped, and no longer writes, first.
  std::unique_ptr<std::stop_callback<Notify>> notify_;
  bool acted_ = false;
  bool killed_ = false;
  Clock::time_point killAt_;
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_STOP_REQUEST_H
