// Internal to the drevik library: the one way its functions return a
// failure.
#ifndef DREVIK_PROCESS_RESULT_H
#define DREVIK_PROCESS_RESULT_H

#include <cstdlib>
#include <utility>
#include <variant>

#include "drevik.h"

namespace drevik {

// Ends the program, in every build, where `there` is false: reading the
// one of a Result that is not there is a fault of the caller's, which
// ok() rules out, and must never hand on what memory happens to hold.
inline void abortUnless(bool there) noexcept {
  if (!there) {
    std::abort();
  }
}

// A value, or the Error that kept it from being made. Reading the one
// that is not there ends the program (abortUnless).
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns either as it is.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  [[nodiscard]] T& value() & noexcept {
    abortUnless(ok());
    return *std::get_if<0>(&v_);
  }
  [[nodiscard]] T&& value() && noexcept {
    abortUnless(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  [[nodiscard]] Error&& error() && noexcept {
    abortUnless(!ok());
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Done, or the Error that kept it from being done.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  [[nodiscard]] Error&& error() && noexcept {
    abortUnless(!ok());
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<std::monostate, Error> v_;
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_RESULT_H
