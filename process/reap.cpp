#include "process/reap.h"

#include <sys/wait.h>

#include <cerrno>

#include "process/linux.h"

namespace drevik {

namespace {

Waited waitOnce(idtype_t type, id_t id, int options) noexcept {
  Waited w;
  while (::waitid(type, id, &w.info, options) != 0) {
    if (errno != EINTR) {
      w.err = errno;
      return w;
    }
  }
  return w;
}

}  // namespace

// By pidfd first, where there is one; by pid where that is refused.
Waited waitForChild(pid_t pid, int pidfd, int options) noexcept {
  if (pidfd >= 0) {
    Waited w = waitOnce(kernel::kByPidfd, static_cast<id_t>(pidfd), options);
    if (!kernel::refused(w.err)) {
      return w;
    }
  }
  return waitOnce(P_PID, static_cast<id_t>(pid), options);
}

void reapChild(pid_t pid, int pidfd) noexcept {
  static_cast<void>(waitForChild(pid, pidfd, WEXITED));
}

}  // namespace drevik
