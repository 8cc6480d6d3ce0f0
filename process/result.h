// Internal to the drevik library: the one way its functions return a
// failure.
#ifndef DREVIK_PROCESS_RESULT_H
#define DREVIK_PROCESS_RESULT_H

#include <utility>
#include <variant>

#include "drevik.h"

namespace drevik {

// A value, or the Error that kept it from being made. Where there is no
// value to return, drevik.h's Outcome serves: no Error on success.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns either as it is.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_RESULT_H
