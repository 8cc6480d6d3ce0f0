#include "reap.h"

#include <sys/wait.h>

#include <cerrno>

namespace drevik {

namespace {

// From <linux/wait.h>, which glibc 2.36's <sys/wait.h> does not include.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

int waitOnce(idtype_t type, id_t id, int options, siginfo_t& info) noexcept {
  info = {};
  while (::waitid(type, id, &info, options) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

bool refused(int err) { return err == EINVAL || err == ENOSYS || err == EPERM; }

}  // namespace

int waitForChild(pid_t pid, int pidfd, int options, siginfo_t& info) noexcept {
  if (pidfd >= 0) {
    const int err = waitOnce(kByPidfd, static_cast<id_t>(pidfd), options, info);
    if (!refused(err)) {
      return err;
    }
  }
  return waitOnce(P_PID, static_cast<id_t>(pid), options, info);
}

void reapChild(pid_t pid, int pidfd) noexcept {
  siginfo_t info{};
  static_cast<void>(waitForChild(pid, pidfd, WEXITED, info));
}

}  // namespace drevik
