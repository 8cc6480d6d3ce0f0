// Internal to the drevik library: keeping the exit status of the child,
// which an ignored SIGCHLD would have the kernel discard.
#ifndef DREVIK_PROCESS_SIGCHLD_H
#define DREVIK_PROCESS_SIGCHLD_H

#include "process/result.h"

namespace drevik {

// Whether SIGCHLD is ignored, or has SA_NOCLDWAIT, in this process, so
// that the kernel discards the status of every child as it ends.
[[nodiscard]] bool childStatusesDiscarded();

// For as long as one exists in any thread, SIGCHLD does not discard
// statuses: the first to be made sets an ignored SIGCHLD, or one with
// SA_NOCLDWAIT, to the default (keeping the host's handler), and the last
// to be dropped puts back what the host had, unless the host changed it
// meanwhile, and reaps the host's children that ended meanwhile, which
// the kernel would have discarded. It is the one disposition a call
// changes, process-wide by nature.
class StatusesKept {
 public:
  [[nodiscard]] static Result<StatusesKept> keep();

  StatusesKept(StatusesKept&& other) noexcept : held_(other.held_) { other.held_ = false; }
  StatusesKept& operator=(StatusesKept&&) = delete;
  StatusesKept(const StatusesKept&) = delete;
  StatusesKept& operator=(const StatusesKept&) = delete;
  ~StatusesKept();

 private:
  StatusesKept() = default;

  bool held_ = false;
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_SIGCHLD_H
