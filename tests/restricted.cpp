// Runs a program under a seccomp filter that makes some system calls fail:
//   restricted old-kernel PROGRAM ARGS...
//     clone with CLONE_PIDFD fails with EINVAL (as a sandbox that refuses
//     the flag does), and clone3, close_range, pidfd_open and
//     pidfd_send_signal with ENOSYS, as on a kernel before 5.2, so that
//     the library's fallbacks (polling the child, killing by pid, closing
//     the listed descriptors) are the paths taken;
//   restricted no-process PROGRAM ARGS...
//     every clone and clone3 fails with EAGAIN, as when no process is to
//     be had.
// The filter holds for whatever the program starts too.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

namespace {

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArch = offsetof(seccomp_data, arch);
constexpr unsigned kFlags = offsetof(seccomp_data, args);  // low half of args[0]

constexpr unsigned fail(int err) { return SECCOMP_RET_ERRNO | static_cast<unsigned>(err); }

constexpr sock_filter kOldKernel[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, fail(EINVAL)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, fail(ENOSYS)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

constexpr sock_filter kNoProcess[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, fail(EAGAIN)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

template <std::size_t N>
sock_fprog programOf(const sock_filter (&filter)[N]) {
  return {static_cast<unsigned short>(N), const_cast<sock_filter*>(filter)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode != "old-kernel" && mode != "no-process") {
    std::fprintf(stderr, "usage: restricted old-kernel|no-process PROGRAM ARGS...\n");
    return 2;
  }
  const sock_fprog program = mode == "old-kernel" ? programOf(kOldKernel) : programOf(kNoProcess);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("restricted: seccomp");
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::perror("restricted: execv");
  return 2;
}
