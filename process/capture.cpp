#include "process/capture.h"

#include <algorithm>

namespace drevik {

// At least double the capacity, as std::string grows anyway, but never
// past the limit and the room for the note: each size is the full one
// halved, so that the last growth lands on it exactly. From anywhere
// above half of it, std::string's doubling would overshoot to twice the
// limit.
std::size_t Capture::grownCapacity(std::size_t needed) const {
  const std::size_t want = std::max(needed, 2 * kept_.capacity());
  std::size_t size = limit_ + kLineRoom;
  while (size / 2 >= want) {
    size /= 2;
  }
  return size;
}

void Capture::keep(std::string_view bytes) {
  const std::size_t room = limit_ - kept_.size();
  const std::size_t taken = std::min(room, bytes.size());
  const std::size_t needed = kept_.size() + taken;
  if (needed > kept_.capacity()) {
    kept_.reserve(grownCapacity(needed));
  }
  kept_.append(bytes.substr(0, taken));
  dropped_ += bytes.size() - taken;
}

// Takes the start of `bytes` as far as it tells whether the current line
// is `omit_`; how many bytes it took.
std::size_t Capture::takeLinePart(std::string_view bytes) {
  if (!atLineStart_) {
    const std::size_t nl = bytes.find('\n');
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    keep(bytes.substr(0, end));
    atLineStart_ = nl != std::string_view::npos;
    return end;
  }
  const std::size_t want = omit_.size() - head_.size();
  const std::string_view piece = bytes.substr(0, want);
  if (piece != omit_.substr(head_.size(), piece.size())) {
    // Not the line after all: what was held back is ordinary text.
    keep(head_);
    head_.clear();
    atLineStart_ = false;
    return 0;
  }
  head_.append(piece);
  if (head_.size() == omit_.size()) {
    head_.clear();
  }
  return piece.size();
}

void Capture::add(std::string_view bytes) {
  if (omit_.empty()) {
    keep(bytes);
    return;
  }
  while (!bytes.empty()) {
    bytes.remove_prefix(takeLinePart(bytes));
  }
}

Captured Capture::take() {
  keep(head_);
  head_.clear();
  return {std::move(kept_), dropped_};
}

}  // namespace drevik
