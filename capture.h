// Internal to the drevik library: what is kept of the child's standard
// error.
#ifndef DREVIK_CAPTURE_H
#define DREVIK_CAPTURE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace drevik {

// protoc prints this on every run, since the include folder "${GOPATH}/src"
// is passed as text and never exists; it says nothing about the schema.
inline constexpr std::string_view kGopathWarning =
    "${GOPATH}/src: warning: directory does not exist.\n";

// Takes the child's standard error as it comes, in pieces of any size.
// Keeps the first `limit` bytes, leaving out each whole line equal to
// kGopathWarning, and counts the rest.
class Capture {
 public:
  static constexpr std::size_t kLimit = std::size_t{4} << 20;
  static constexpr std::size_t kSmall = std::size_t{64} << 10;

  explicit Capture(std::size_t limit = kLimit) : limit_(limit) {}

  void add(std::string_view bytes);
  // What was kept, followed by a line saying how many bytes of `program`'s
  // standard error were left out when any were. Call once, after the last
  // add.
  [[nodiscard]] std::string text(std::string_view program);

 private:
  void keep(std::string_view bytes);

  std::size_t limit_;
  std::string kept_;
  std::size_t dropped_ = 0;
  // The start of the current line while it may still be the warning.
  std::string head_;
  bool atLineStart_ = true;
};

}  // namespace drevik

#endif  // DREVIK_CAPTURE_H
