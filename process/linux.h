// Internal to the drevik library: what it needs of Linux, and what it
// does without each newer facility.
//
// It runs on any kernel that glibc 2.36 runs on (Linux 3.2 and later):
// signalfd, eventfd, pipe2, dup3 and PR_SET_PDEATHSIG are older still.
// Each facility below is used where the kernel has it; where it is
// missing (ENOSYS, or EINVAL for a flag or id type it does not know), or
// a sandbox's seccomp filter refuses it (EPERM, or ENOSYS), drevik falls
// back, with the same results but for the one limit named:
//
//   facility                        Linux  without it
//   pidfd_send_signal               5.1    kill(2) by pid
//   clone(2) with CLONE_PIDFD       5.2    no pidfd: as below, by pid (also
//                                          where no descriptor is left for
//                                          it: EMFILE, ENFILE)
//   poll(2) on a pidfd              5.3    the child's state is looked at
//                                          every 10 ms (kPollWithoutPidfdMs)
//   clone3(2)                       5.3    clone(2), the child resetting
//   clone3's CLONE_CLEAR_SIGHAND    5.5      each handled signal by itself
//   waitid(2) with P_PIDFD          5.4    waitid(P_PID): a host that reaps
//                                          any child and starts another may
//                                          see the child's pid reused, and
//                                          the call wait for its new child
//   close_range(2)                  5.9    the child lists /proc/self/fd
//                                          and closes each, or, without
//                                          /proc, closes those that poll
//                                          finds open below the hard
//                                          RLIMIT_NOFILE (the host may
//                                          have lowered the soft one):
//                                          0.7 ms more a start at a limit
//                                          of 20,000 (closing each in turn
//                                          took 4.0), growing with it
//   /proc/thread-self               3.17   a termination signal sent to
//                                          the whole process is taken as
//                                          the calling thread's at once,
//                                          with no grace for the host's
//                                          other threads
//
// A sandbox may kill the new process at close_range, or at the listing of
// /proc/self/fd, rather than refuse the call: it is then started again,
// to close its descriptors the next way (process/spawn.cpp).
//
// Either clone is a raw system call, which no interceptor (such as
// ThreadSanitizer's) takes for a fork.
//
// The tests run on the current kernel and, through a seccomp filter
// (tests/support/restricted.cpp), as on one before 5.2 and in a sandbox
// that refuses each newer call with EPERM, with /proc hidden too.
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

// Whether a newer call failed because the kernel lacks it or a sandbox
// refuses it, rather than for a reason of its own.
// Inlined even in a debug build, for the child of process/spawn.cpp.
[[nodiscard, gnu::always_inline]] inline bool refused(int err) noexcept {
  return err == ENOSYS || err == EPERM || err == EINVAL;
}

// Without a pidfd that poll can watch.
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
