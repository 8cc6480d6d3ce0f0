#include "capture.h"

#include <algorithm>

namespace drevik {

namespace {

// Room for the note that may follow what was kept, so that adding it does
// not grow the storage once more.
constexpr std::size_t kNoteRoom = 128;

}  // namespace

std::string plainLeftOutNote(std::size_t dropped, std::string_view program) {
  std::string note = std::to_string(dropped) + " more bytes of ";
  note += program;
  note += "'s standard error were left out\n";
  return note;
}

void Capture::keep(std::string_view bytes) {
  const std::size_t room = limit_ - kept_.size();
  const std::size_t taken = std::min(room, bytes.size());
  const std::size_t needed = kept_.size() + taken;
  if (needed > kept_.capacity()) {
    // Doubling, but never past the limit: a full capture then holds the
    // limit and a little, not twice it.
    kept_.reserve(std::min(std::max(needed, 2 * kept_.capacity()), limit_ + kNoteRoom));
  }
  kept_.append(bytes.substr(0, taken));
  dropped_ += bytes.size() - taken;
}

void Capture::add(std::string_view bytes) {
  if (omit_.empty()) {
    keep(bytes);
    return;
  }
  while (!bytes.empty()) {
    if (!atLineStart_) {
      const std::size_t nl = bytes.find('\n');
      const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
      keep(bytes.substr(0, end));
      bytes.remove_prefix(end);
      atLineStart_ = nl != std::string_view::npos;
      continue;
    }
    const std::size_t want = omit_.size() - head_.size();
    const std::string_view piece = bytes.substr(0, want);
    if (piece != omit_.substr(head_.size(), piece.size())) {
      // Not the line after all: what was held back is ordinary text.
      keep(head_);
      head_.clear();
      atLineStart_ = false;
      continue;
    }
    head_.append(piece);
    bytes.remove_prefix(piece.size());
    if (head_.size() == omit_.size()) {
      head_.clear();
    }
  }
}

std::string Capture::text(std::string_view program, LeftOutNote note) {
  keep(head_);
  head_.clear();
  if (dropped_ == 0) {
    return std::move(kept_);
  }
  if (!kept_.empty() && kept_.back() != '\n') {
    kept_ += '\n';
  }
  kept_ += note(dropped_, program);
  return std::move(kept_);
}

}  // namespace drevik
