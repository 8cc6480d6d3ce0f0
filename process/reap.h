// Internal to the drevik library: waiting for the child a call started.
#ifndef DREVIK_PROCESS_REAP_H
#define DREVIK_PROCESS_REAP_H

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "process/result.h"

namespace drevik {

// One waitid for the child `pid` with `options` (WEXITED, with WNOHANG or
// WNOWAIT as wanted), EINTR retried: the siginfo (si_pid 0 when WNOHANG
// found it running), or an Error of step `wait` naming it `name`. By its
// pidfd where there is one (see process/linux.h), so that it never sees
// another process, even one that got the same pid after the host reaped
// ours; by pid where the kernel or a sandbox refuses that.
[[nodiscard]] Result<siginfo_t> waitForChild(pid_t pid, int pidfd, int options,
                                             const std::string& name);

// Waits for the child to end and reaps it, whatever the errors.
void reapChild(pid_t pid, int pidfd) noexcept;

}  // namespace drevik

#endif  // DREVIK_PROCESS_REAP_H
