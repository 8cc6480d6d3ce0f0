#include "clone_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "descriptor.h"

namespace drevik {

namespace {

// A system call made without libc: no errno (which the child would write
// into the parent's thread), no interceptor of a sanitizer, no lock. It
// returns the result or -errno. x86-64 only, as drevik is.
[[gnu::always_inline]] inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret = 0;
  __asm__ volatile("mov %5, %%r10\n\tsyscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(d)
                   : "rcx", "r11", "r10", "memory");
  return ret;
}

template <class T>
[[gnu::always_inline]] inline long ptr(T* p) {
  return reinterpret_cast<long>(p);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// Code run in the child, which shares the parent's memory: a sanitizer's
// checks there would write to the parent's shadow memory.
#define DREVIK_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), always_inline)) inline

// The kernel's struct sigaction on x86-64, which is not libc's.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr int kLastSignal = 64;
constexpr long kSigsetBytes = 8;

// What the child writes back when it cannot go on; nothing is written
// when the execve succeeds, since the pipe closes with it.
struct Report {
  SpawnStage stage;
  int errnum;
};

struct ChildArgs {
  const SpawnPlan* plan;
  int report;  // write end of the pipe for a Report
  pid_t parent;
};

// A handler of the host's must not run in the child, which shares the
// host's memory until the execve: every signal the child will not block
// goes back to its default first. Blocked ones cannot arrive before the
// execve, which resets them itself. An ignored SIGCHLD would have the
// kernel discard the status of protoc's own children, so it goes too.
DREVIK_CHILD_CODE long resetHandlers(std::uint64_t mask) {
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    const bool blocked = ((mask >> (sig - 1)) & 1U) != 0;
    if (sig == SIGKILL || sig == SIGSTOP || (blocked && sig != SIGCHLD)) {
      continue;
    }
    KernelAction now{};
    if (sys(SYS_rt_sigaction, sig, 0, ptr(&now), kSigsetBytes) != 0 || now.handler == SIG_DFL ||
        (now.handler == SIG_IGN && sig != SIGCHLD)) {
      continue;
    }
    KernelAction dfl{};
    if (const long rc = sys(SYS_rt_sigaction, sig, ptr(&dfl), 0, kSigsetBytes); rc != 0) {
      return rc;
    }
  }
  return 0;
}

DREVIK_CHILD_CODE long moveStreams(const SpawnPlan& p) {
  long rc = sys(SYS_dup3, p.in, STDIN_FILENO, 0);
  if (rc >= 0) {
    rc = sys(SYS_dup3, p.out, STDOUT_FILENO, 0);
  }
  if (rc >= 0) {
    rc = sys(SYS_dup3, p.err, STDERR_FILENO, 0);
  }
  return rc < 0 ? rc : 0;
}

// Everything but 0, 1, 2 and the report pipe, which closes at the execve.
DREVIK_CHILD_CODE long closeInherited(const SpawnPlan& p, int report) {
  long rc = 0;
  if (report > STDERR_FILENO + 1) {
    rc = sys(SYS_close_range, STDERR_FILENO + 1, report - 1, 0);
  }
  if (rc == 0) {
    rc = sys(SYS_close_range, report + 1, UINT_MAX, 0);
  }
  if (rc != -ENOSYS || p.inherited == nullptr) {
    return rc;
  }
  for (const int fd : *p.inherited) {
    if (fd > STDERR_FILENO && fd != report) {
      static_cast<void>(sys(SYS_close, fd));
    }
  }
  return 0;
}

// Runs in the child, on its own stack, while the parent's thread waits for
// it to call execve or end: system calls only, no allocation, no lock.
__attribute__((no_sanitize("address", "undefined"), noinline)) int childMain(void* raw) {
  const auto& args = *static_cast<const ChildArgs*>(raw);
  const SpawnPlan& p = *args.plan;
  Report r{SpawnStage::setup, 0};
  long rc = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the death signal was asked for.
  if (rc == 0 && sys(SYS_getppid) != args.parent) {
    sys(SYS_exit, 127);
  }
  if (rc == 0) {
    rc = resetHandlers(p.mask);
  }
  if (rc == 0) {
    rc = moveStreams(p);
  }
  if (rc == 0 && p.folder != nullptr) {
    r.stage = SpawnStage::folder;
    rc = sys(SYS_chdir, ptr(p.folder));
  }
  if (rc == 0) {
    r.stage = SpawnStage::setup;
    rc = closeInherited(p, args.report);
  }
  if (rc == 0) {
    rc = sys(SYS_rt_sigprocmask, SIG_SETMASK, ptr(&p.mask), 0, kSigsetBytes);
  }
  if (rc == 0) {
    r.stage = SpawnStage::exec;
    rc = sys(SYS_execve, ptr(p.path), ptr(p.argv), ptr(p.envp));
  }
  r.errnum = static_cast<int>(-rc);
  static_cast<void>(sys(SYS_write, args.report, ptr(&r), sizeof r));
  sys(SYS_exit, 127);
  return 127;
}

// The child's stack. It lives in the parent's frame, which the parent
// leaves untouched until the child has called execve or ended (under
// valgrind, which turns the clone into a fork, the child has a copy).
constexpr std::size_t kChildStack = 8192;

constexpr int kCloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;

pid_t cloneChild(ChildArgs& args, int& pidfd) {
  alignas(16) std::array<std::byte, kChildStack> stack;
  // CLONE_PIDFD: Linux 5.2; older kernels ignore it and leave pidfd at -1.
  // A sandbox may refuse it instead.
  pid_t pid =
      ::clone(childMain, stack.data() + stack.size(), kCloneFlags | CLONE_PIDFD, &args, &pidfd);
  if (pid < 0 && errno == EINVAL) {
    pidfd = -1;
    pid = ::clone(childMain, stack.data() + stack.size(), kCloneFlags, &args);
  }
  return pid;
}

Report readReport(int fd) {
  Report r{SpawnStage::none, 0};
  ssize_t n = 0;
  do {
    n = ::read(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return {SpawnStage::setup, errno};
  }
  if (n != 0 && n != static_cast<ssize_t>(sizeof r)) {
    return {SpawnStage::setup, EIO};
  }
  return r;
}

void reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The parent's side, with every signal blocked so that none runs a
// handler in the child before it has reset them.
Spawned startBlocked(const SpawnPlan& plan) {
  Descriptor reportRead;
  Descriptor reportWrite;
  if (const int err = openPipe(reportRead, reportWrite); err != 0) {
    return {.failed = SpawnStage::setup, .errnum = err};
  }
  ChildArgs args{&plan, reportWrite.get(), ::getpid()};
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (const int rc = pthread_sigmask(SIG_SETMASK, &all, &before); rc != 0) {
    return {.failed = SpawnStage::setup, .errnum = rc};
  }
  Spawned s;
  s.pid = cloneChild(args, s.pidfd);
  const int cloneErr = errno;
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &before, nullptr));
  // Ours closed, the pipe reads end-of-file once the child's closes too.
  reportWrite.reset();
  if (s.pid < 0) {
    return {.failed = SpawnStage::clone, .errnum = cloneErr};
  }
  const Report r = readReport(reportRead.get());
  if (r.stage != SpawnStage::none) {
    if (s.pidfd >= 0) {
      ::close(s.pidfd);
    }
    reap(s.pid);
    return {.failed = r.stage, .errnum = r.errnum};
  }
  return s;
}

}  // namespace

Spawned spawn(const SpawnPlan& plan) {
  // Until the Child that owns the process exists, nothing may unwind.
  int cancel = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
  Spawned s = startBlocked(plan);
  pthread_setcancelstate(cancel, nullptr);
  return s;
}

bool closeRangeWorks() {
  // Closes nothing: no descriptor can have that number.
  return ::syscall(SYS_close_range, UINT_MAX, UINT_MAX, 0) == 0;
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) {
    return fds;
  }
  const int own = ::dirfd(dir.get());
  while (const dirent* d = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(d->d_name, &end, 10);
    if (*end == '\0' && end != d->d_name && fd != own && fd > STDERR_FILENO) {
      fds.push_back(static_cast<int>(fd));
    }
  }
  return fds;
}

}  // namespace drevik
