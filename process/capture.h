// Internal to the drevik library: what is kept of the child's standard
// error.
#ifndef DREVIK_PROCESS_CAPTURE_H
#define DREVIK_PROCESS_CAPTURE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace drevik {

// What a capture kept, and how many bytes it left out past its limit.
struct Captured {
  std::string kept;
  std::size_t leftOut = 0;
};

// Takes the child's standard error as it comes, in pieces of any size.
// Keeps the first `limit` bytes, leaving out each whole line equal to
// `omit` (which ends with its newline; none when empty), and counts the
// rest. Its storage grows as it fills, to the limit at most, with room
// for a line more that the caller may add.
class Capture {
 public:
  static constexpr std::size_t kLimit = std::size_t{4} << 20;
  static constexpr std::size_t kLineRoom = 128;

  explicit Capture(std::size_t limit = kLimit, std::string_view omit = {})
      : limit_(limit), omit_(omit) {}

  void add(std::string_view bytes);
  // Call once, after the last add.
  [[nodiscard]] Captured take();

 private:
  [[nodiscard]] std::size_t grownCapacity(std::size_t needed) const;
  void keep(std::string_view bytes);
  [[nodiscard]] std::size_t takeLinePart(std::string_view bytes);

  std::size_t limit_;
  std::string_view omit_;
  std::string kept_;
  std::size_t dropped_ = 0;
  // The start of the current line while it may still be `omit_`.
  std::string head_;
  bool atLineStart_ = true;
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_CAPTURE_H
