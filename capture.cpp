#include "capture.h"

#include <algorithm>

namespace drevik {

void Capture::keep(std::string_view bytes) {
  const std::size_t room = limit_ - kept_.size();
  const std::size_t taken = std::min(room, bytes.size());
  // Past a few pages, room for all is taken at once: the allocator maps
  // it untouched, and growing by doubling would copy, and for a moment
  // hold, one and a half times what is kept.
  if (kept_.size() + taken > kept_.capacity() && kept_.size() + taken > kSmall) {
    kept_.reserve(limit_);
  }
  kept_.append(bytes.substr(0, taken));
  dropped_ += bytes.size() - taken;
}

void Capture::add(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!atLineStart_) {
      const std::size_t nl = bytes.find('\n');
      const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
      keep(bytes.substr(0, end));
      bytes.remove_prefix(end);
      atLineStart_ = nl != std::string_view::npos;
      continue;
    }
    const std::size_t want = kGopathWarning.size() - head_.size();
    const std::string_view piece = bytes.substr(0, want);
    if (piece != kGopathWarning.substr(head_.size(), piece.size())) {
      // Not the warning after all: what was held back is ordinary text.
      keep(head_);
      head_.clear();
      atLineStart_ = false;
      continue;
    }
    head_.append(piece);
    bytes.remove_prefix(piece.size());
    if (head_.size() == kGopathWarning.size()) {
      head_.clear();
    }
  }
}

std::string Capture::text(std::string_view program) {
  keep(head_);
  head_.clear();
  if (dropped_ == 0) {
    kept_.shrink_to_fit();
    return std::move(kept_);
  }
  if (!kept_.empty() && kept_.back() != '\n') {
    kept_ += '\n';
  }
  kept_ += "drevik: " + std::to_string(dropped_) + " more bytes of ";
  kept_ += program;
  kept_ += "'s standard error were left out\n";
  return std::move(kept_);
}

}  // namespace drevik
