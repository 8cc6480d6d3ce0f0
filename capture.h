// Internal to the drevik library: what is kept of the child's standard
// error.
#ifndef DREVIK_CAPTURE_H
#define DREVIK_CAPTURE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace drevik {

// The line that ends a capture of which `dropped` bytes of `program`'s
// standard error were left out, with its newline.
using LeftOutNote = std::string (*)(std::size_t dropped, std::string_view program);

// "N more bytes of PROGRAM's standard error were left out".
[[nodiscard]] std::string plainLeftOutNote(std::size_t dropped, std::string_view program);

// Takes the child's standard error as it comes, in pieces of any size.
// Keeps the first `limit` bytes, leaving out each whole line equal to
// `omit` (which ends with its newline; none when empty), and counts the
// rest. Its storage grows as it fills, to the limit at most.
class Capture {
 public:
  static constexpr std::size_t kLimit = std::size_t{4} << 20;

  explicit Capture(std::size_t limit = kLimit, std::string_view omit = {})
      : limit_(limit), omit_(omit) {}

  void add(std::string_view bytes);
  // What was kept, followed by `note` when any bytes were left out. Call
  // once, after the last add.
  [[nodiscard]] std::string text(std::string_view program, LeftOutNote note = plainLeftOutNote);

 private:
  void keep(std::string_view bytes);

  std::size_t limit_;
  std::string_view omit_;
  std::string kept_;
  std::size_t dropped_ = 0;
  // The start of the current line while it may still be `omit_`.
  std::string head_;
  bool atLineStart_ = true;
};

}  // namespace drevik

#endif  // DREVIK_CAPTURE_H
