// Internal to the drevik library: waiting for the child a call started.
#ifndef DREVIK_PROCESS_REAP_H
#define DREVIK_PROCESS_REAP_H

#include <signal.h>
#include <sys/types.h>

namespace drevik {

// What one waitid gave: err 0 and the siginfo (si_pid 0 when WNOHANG
// found the child running), or the errno.
struct Waited {
  int err = 0;
  siginfo_t info{};
};

// One waitid for the child `pid` with `options` (WEXITED, with WNOHANG as
// wanted), EINTR retried. By its pidfd where there is one (see the
// kernel table in doc/library.md), so that it never sees another
// process, even one that got the same pid after the host reaped ours; by
// pid where the kernel or a sandbox refuses that.
[[nodiscard]] Waited waitForChild(pid_t pid, int pidfd, int options) noexcept;

// Waits for the child to end and reaps it, whatever the errors.
void reapChild(pid_t pid, int pidfd) noexcept;

}  // namespace drevik

#endif  // DREVIK_PROCESS_REAP_H
