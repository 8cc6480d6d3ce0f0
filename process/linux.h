// Internal to the drevik library: what it needs of Linux beyond what
// glibc 2.36 declares.
//
// Which kernel gives each newer call, what drevik does without it, and
// which errors take the fallback are told once, for users, in
// doc/library.md, section "Linking and kernels". Here: refused() tells
// those errors, and the rest is what glibc's headers lack.
//
// tests/support/restricted.cpp plays the older kernels and the sandboxes
// for the tests.
//
// valgrind knows no clone3 and runs every clone as a fork, so under it a
// failed execve shows as the child's exit 127, not as a start failure.
#ifndef DREVIK_PROCESS_LINUX_H
#define DREVIK_PROCESS_LINUX_H

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace drevik::kernel {

// Whether a newer call failed because the kernel lacks it (ENOSYS, or
// EINVAL for a flag or id type it does not know) or a sandbox refuses it
// (EPERM, or ENOSYS), rather than for a reason of its own.
// Inlined even in a debug build, for the child of process/spawn.cpp.
[[nodiscard, gnu::always_inline]] inline bool refused(int err) noexcept {
  return err == ENOSYS || err == EPERM || err == EINVAL;
}

// How often the child's state is looked at without a pidfd that poll can
// watch.
inline constexpr int kPollWithoutPidfdMs = 10;

// waitid's id type for a pidfd, from <linux/wait.h>, which glibc 2.36's
// <sys/wait.h> does not include.
inline constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

// clone3's flag that starts the child with every handled signal at its
// default (ignored ones stay ignored).
inline constexpr std::uint64_t kClearSighand = 0x100000000ULL;

// The kernel's struct clone_args as far as its first version.
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t childTid;
  std::uint64_t parentTid;
  std::uint64_t exitSignal;
  std::uint64_t stack;
  std::uint64_t stackSize;
  std::uint64_t tls;
};

// 0, or the errno.
[[nodiscard]] inline int pidfdSendSignal(int pidfd, int sig) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

}  // namespace drevik::kernel

#endif  // DREVIK_PROCESS_LINUX_H
