// Internal to the drevik library: waiting for the child a call started.
#ifndef DREVIK_REAP_H
#define DREVIK_REAP_H

#include <signal.h>
#include <sys/types.h>

namespace drevik {

// One waitid for the child `pid` with `options` (WEXITED, with WNOHANG or
// WNOWAIT as wanted), EINTR retried; 0 with `info` filled, or the errno.
// By its pidfd where there is one and the kernel takes it (P_PIDFD, Linux
// 5.4), so that it never sees another process, even one that got the
// same pid after the host reaped ours; by pid where the kernel (5.3
// answers EINVAL) or a sandbox (EPERM) refuses that.
int waitForChild(pid_t pid, int pidfd, int options, siginfo_t& info) noexcept;

// Waits for the child to end and reaps it, whatever the errors.
void reapChild(pid_t pid, int pidfd) noexcept;

}  // namespace drevik

#endif  // DREVIK_REAP_H
