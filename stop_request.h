// Internal to the drevik library: a caller's request to stop the call,
// made readable for poll.
#ifndef DREVIK_STOP_REQUEST_H
#define DREVIK_STOP_REQUEST_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "descriptor.h"
#include "failure.h"

namespace drevik {

// An eventfd that becomes readable once a stop is requested on the token;
// none for a token on which no stop can be requested.
class StopRequest {
 public:
  explicit StopRequest(std::stop_token token) : token_(std::move(token)) {}

  [[nodiscard]] Outcome enter() {
    if (!token_.stop_possible()) {
      return std::nullopt;
    }
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) {
      return failure(Error::Step::setup, errno, "cannot create an eventfd");
    }
    // Runs at once if a stop was requested already, else in the thread
    // that requests it.
    notify_.emplace(token_, Notify{fd_.get()});
    return std::nullopt;
  }
  [[nodiscard]] bool requested() const { return token_.stop_requested(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      static_cast<void>(::write(fd, &one, sizeof one));
    }
  };

  std::stop_token token_;
  Descriptor fd_;
  // Declared after fd_, so that it is dropped, and no longer writes, first.
  std::optional<std::stop_callback<Notify>> notify_;
};

}  // namespace drevik

#endif  // DREVIK_STOP_REQUEST_H
