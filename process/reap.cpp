#include "process/reap.h"

#include <sys/wait.h>

#include <cerrno>

#include "process/failure.h"
#include "process/linux.h"
#include "process/sigchld.h"

namespace drevik {

namespace {

// What one waitid gave: 0 and the siginfo, or the errno.
struct Waited {
  int err = 0;
  siginfo_t info{};
};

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

// By pidfd first, where there is one; by pid where that is refused.
Waited waitByPidfdOrPid(pid_t pid, int pidfd, int options) noexcept {
  if (pidfd >= 0) {
    Waited w = waitOnce(kernel::kByPidfd, static_cast<id_t>(pidfd), options);
    if (!kernel::refused(w.err)) {
      return w;
    }
  }
  return waitOnce(P_PID, static_cast<id_t>(pid), options);
}

}  // namespace

// ECHILD means that someone else reaped the child: the host with
// waitpid(-1), or the kernel, if another copy of the library in this
// process set SIGCHLD back to ignored meanwhile.
Result<siginfo_t> waitForChild(pid_t pid, int pidfd, int options, const std::string& name) {
  const auto [err, info] = waitByPidfdOrPid(pid, pidfd, options);
  if (err == 0) {
    return info;
  }
  if (err == ECHILD && childStatusesDiscarded()) {
    return failure(Error::Step::wait, err,
                   "cannot wait for " + name +
                       ": its status was discarded, since SIGCHLD is ignored in this process");
  }
  return failure(Error::Step::wait, err, "cannot wait for " + name);
}

void reapChild(pid_t pid, int pidfd) noexcept {
  static_cast<void>(waitByPidfdOrPid(pid, pidfd, WEXITED));
}

}  // namespace drevik
