#include "process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <memory>

#include "process/cancel.h"
#include "process/descriptor.h"
#include "process/linux.h"
#include "process/reap.h"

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
  return reinterpret_cast<long>(p);
}

// Code run in the child, which shares the parent's memory: a sanitizer's
// checks there would write to the parent's shadow memory.
#define DREVIK_CHILD_CODE \
  __attribute__((no_sanitize("address", "undefined", "thread"), always_inline)) inline

// The kernel's struct sigaction on x86-64, which is not libc's.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr int kLastSignal = 64;
constexpr long kSigsetBytes = 8;

// What the child leaves in the memory it shares with the parent: the step
// it is in, and, when it cannot go on, the step that failed and its errno.
// The parent reads it once the clone has returned, when the child has
// called execve or ended: no descriptor carries it, so no process forked
// meanwhile can hold the start up. The execve is marked as reached before
// it is called, since nothing can be written once it has succeeded: a
// death in the call itself is not told from the program's own first
// instant, by this or any other way the kernel gives.
struct StartReport {
  volatile ChildStep reached = ChildStep::none;
  volatile SpawnStep step = SpawnStep::none;
  volatile int errnum = 0;
  volatile bool grouped = false;  // in a process group of its own
};

// The child's stack, 8 KiB, and the room it lists /proc/self/fd into
// where close_range is refused, or, without /proc, asks poll which
// descriptors are open: apart from the caller's stack, which may be
// small, and made before the clone, since the child may not allocate.
constexpr std::size_t kChildStack = 8192;
constexpr std::size_t kScratch = 8192;

constexpr long kPolled = kScratch / sizeof(pollfd);

// Plain arrays: the child calls no function, which a debug build would
// not inline.
union alignas(8) Scratch {
  char dirents[kScratch];
  pollfd polled[kPolled];
};

// What the parent writes first, beside the allocator's header; the
// stack's top, where the child writes, is the block's end.
struct ChildMemory {
  const ExecPlan* plan = nullptr;
  pid_t parent = -1;
  bool handlersCleared = false;  // by kernel::kClearSighand, at the clone
  int pidfd = -1;                // the kernel writes it at the clone
  // The first way the child tries to close its inherited descriptors.
  ChildStep closeFrom = ChildStep::closeRange;
  StartReport report;
  Scratch scratch;
  alignas(16) std::array<std::byte, kChildStack> stack;
};
// As large as the wait's read buffer at least (kReadBuffer, spawn.h).
static_assert(sizeof(ChildMemory) >= kReadBuffer);

// Marks the step the child begins, for the parent to read if it dies in it.
DREVIK_CHILD_CODE void reach(ChildMemory& m, ChildStep step) { m.report.reached = step; }

// Ends the child, leaving the step and errno of what failed for the
// parent: the one way a step of the child fails.
[[noreturn]] DREVIK_CHILD_CODE void fail(ChildMemory& m, SpawnStep step, long rc) {
  m.report.errnum = static_cast<int>(-rc);
  m.report.step = step;
  sys(SYS_exit, 127);
  __builtin_unreachable();
}

// Without kClearSighand: a handler of the host's must not run in the
// child, which shares the host's memory until the execve, so every signal
// the child will not block goes back to its default. Blocked ones cannot
// arrive before the execve, which resets them itself.
DREVIK_CHILD_CODE long resetHandlers(std::uint64_t mask) {
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    const bool blocked = ((mask >> (sig - 1)) & 1U) != 0;
    if (sig == SIGKILL || sig == SIGSTOP || blocked) {
      continue;
    }
    KernelAction now{};
    if (sys(SYS_rt_sigaction, sig, 0, ptr(&now), kSigsetBytes) != 0 || now.handler == SIG_DFL ||
        now.handler == SIG_IGN) {
      continue;
    }
    KernelAction dfl{};
    if (const long rc = sys(SYS_rt_sigaction, sig, ptr(&dfl), 0, kSigsetBytes); rc != 0) {
      return rc;
    }
  }
  return 0;
}

// An ignored SIGCHLD would have the kernel discard the status of the
// program's own children, and execve keeps it ignored: the program starts
// with it at its default, whatever the host had.
DREVIK_CHILD_CODE long defaultChildSignal() {
  KernelAction dfl{};
  return sys(SYS_rt_sigaction, SIGCHLD, ptr(&dfl), 0, kSigsetBytes);
}

DREVIK_CHILD_CODE long moveStreams(const ExecPlan& p) {
  long rc = sys(SYS_dup3, p.in, STDIN_FILENO, 0);
  if (rc >= 0) {
    rc = sys(SYS_dup3, p.out, STDOUT_FILENO, 0);
  }
  if (rc >= 0) {
    rc = sys(SYS_dup3, p.errPipe, STDERR_FILENO, 0);
  }
  return rc < 0 ? rc : 0;
}

// The number a /proc/self/fd entry names, or -1 for "." and "..".
DREVIK_CHILD_CODE int entryNumber(const char* name) {
  if (*name < '0' || *name > '9') {
    return -1;
  }
  int n = 0;
  for (; *name >= '0' && *name <= '9'; ++name) {
    n = n * 10 + (*name - '0');
  }
  return *name == '\0' ? n : -1;
}

// Closes those of `count` descriptors from `first` that are open, as one
// poll tells them: POLLNVAL for each that is not.
DREVIK_CHILD_CODE long closeOpen(pollfd* polled, long first, long count) {
  for (long i = 0; i < count; ++i) {
    polled[i] = {static_cast<int>(first + i), 0, 0};
  }
  if (const long rc = sys(SYS_poll, ptr(polled), count, 0); rc < 0) {
    return rc;
  }
  for (long i = 0; i < count; ++i) {
    if ((polled[i].revents & POLLNVAL) == 0) {
      static_cast<void>(sys(SYS_close, first + i));
    }
  }
  return 0;
}

// For a child that cannot list its own descriptors: closes every one
// below the hard RLIMIT_NOFILE, since the host may have opened some while
// its soft limit was higher. poll takes no more entries than the soft
// limit, which is raised to the hard one meanwhile, in the child alone.
DREVIK_CHILD_CODE long closeUpToHardLimit(ChildMemory& m) {
  reach(m, ChildStep::closePolled);
  rlimit limit{};
  if (const long rc = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, ptr(&limit)); rc != 0) {
    return rc;
  }
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  const bool wider = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, ptr(&raised), 0) == 0;
  const long batch =
      wider || limit.rlim_cur >= kPolled ? kPolled : static_cast<long>(limit.rlim_cur);
  const auto end = static_cast<long>(limit.rlim_max < INT_MAX ? limit.rlim_max : INT_MAX);
  long rc = 0;
  for (long first = STDERR_FILENO + 1; first < end && rc == 0; first += batch) {
    if (batch == 0) {  // a soft limit of 0 that cannot be raised: no poll
      static_cast<void>(sys(SYS_close, first++));
      continue;
    }
    rc = closeOpen(m.scratch.polled, first, end - first < batch ? end - first : batch);
  }
  if (wider) {
    const long back = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, ptr(&limit), 0);
    rc = rc != 0 ? rc : back;
  }
  return rc;
}

// The offsets in struct linux_dirent64 of d_reclen and d_name.
constexpr std::size_t kRecordLength = 16;
constexpr std::size_t kName = 19;

// Closes each descriptor the child holds above 2, as /proc/self/fd lists
// them in the child itself, so that none another thread opened before
// the clone is missed.
DREVIK_CHILD_CODE long closeListed(ChildMemory& m) {
  reach(m, ChildStep::closeListed);
  const long dir =
      sys(SYS_openat, AT_FDCWD, ptr("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return closeUpToHardLimit(m);
  }
  char* const buf = m.scratch.dirents;
  long n = 0;
  while ((n = sys(SYS_getdents64, dir, ptr(buf), static_cast<long>(kScratch))) > 0) {
    for (long at = 0; at < n;) {
      const char* entry = buf + at;
      const auto length =
          static_cast<unsigned char>(entry[kRecordLength]) |
          static_cast<unsigned>(static_cast<unsigned char>(entry[kRecordLength + 1])) << 8U;
      const int fd = entryNumber(entry + kName);
      if (fd > STDERR_FILENO && fd != dir) {
        static_cast<void>(sys(SYS_close, fd));
      }
      at += static_cast<long>(length);
    }
  }
  static_cast<void>(sys(SYS_close, dir));
  return n;
}

// Everything but 0, 1 and 2: by close_range, else one by one (see the
// kernel table in doc/library.md), from the way m.closeFrom names on.
DREVIK_CHILD_CODE long closeInherited(ChildMemory& m) {
  if (m.closeFrom == ChildStep::closeRange) {
    reach(m, ChildStep::closeRange);
    const long rc = sys(SYS_close_range, STDERR_FILENO + 1, UINT_MAX, 0);
    if (rc == 0 || !kernel::refused(static_cast<int>(-rc))) {
      return rc;
    }
  }
  return m.closeFrom == ChildStep::closePolled ? closeUpToHardLimit(m) : closeListed(m);
}

// A signal that ends the child before its execve would dump a core file
// of the memory it shares, the host's, into the folder: the soft
// RLIMIT_CORE is 0 until then. Whether it was lowered from `was`.
DREVIK_CHILD_CODE bool holdCoreDumps(ChildMemory& m, rlimit& was) {
  reach(m, ChildStep::coreLimit);
  if (sys(SYS_prlimit64, 0, RLIMIT_CORE, 0, ptr(&was)) != 0 || was.rlim_cur == 0) {
    return false;
  }
  const rlimit none{0, was.rlim_max};
  return sys(SYS_prlimit64, 0, RLIMIT_CORE, ptr(&none), 0) == 0;
}

// Runs in the child, on its own stack, while the parent's thread waits for
// it to call execve or end: system calls only, no allocation, no lock.
// Its steps, in order:
__attribute__((no_sanitize("address", "undefined", "thread"), noinline)) int childBeforeExec(
    void* raw) {
  ChildMemory& m = *static_cast<ChildMemory*>(raw);
  const ExecPlan& p = *m.plan;
  // 0. No core file from a death before the execve.
  rlimit core{};
  const bool coreHeld = holdCoreDumps(m, core);
  // 1. Die with the calling thread, and not outlive a parent already gone.
  //    As the first process of a pid namespace the host made for its
  //    children, the child sees no parent (0), gone or not, and runs.
  reach(m, ChildStep::deathSignal);
  if (const long rc = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL); rc != 0) {
    fail(m, SpawnStep::setup, rc);
  }
  if (const long parent = sys(SYS_getppid); parent != m.parent && parent != 0) {
    sys(SYS_exit, 127);
  }
  // 2. No handler of the host's, and SIGCHLD at its default.
  reach(m, ChildStep::handlers);
  if (const long rc = m.handlersCleared ? 0 : resetHandlers(p.mask); rc != 0) {
    fail(m, SpawnStep::setup, rc);
  }
  if (const long rc = defaultChildSignal(); rc != 0) {
    fail(m, SpawnStep::setup, rc);
  }
  // 3. The standard streams, the folder, and no other descriptor.
  reach(m, ChildStep::streams);
  if (const long rc = moveStreams(p); rc != 0) {
    fail(m, SpawnStep::setup, rc);
  }
  if (p.folder != nullptr) {
    reach(m, ChildStep::folder);
    if (const long rc = sys(SYS_chdir, ptr(p.folder)); rc != 0) {
      fail(m, SpawnStep::folder, rc);
    }
  }
  if (const long rc = closeInherited(m); rc != 0) {
    fail(m, SpawnStep::setup, rc);
  }
  // 4. A process group of its own, so that a stop reaches what the
  //    program starts; where a sandbox refuses it, the parent's.
  reach(m, ChildStep::group);
  m.report.grouped = sys(SYS_setpgid, 0, 0) == 0;
  // 5. The core limit, the mask the program starts with, and the program.
  if (coreHeld) {
    reach(m, ChildStep::coreLimit);
    if (const long rc = sys(SYS_prlimit64, 0, RLIMIT_CORE, ptr(&core), 0); rc != 0) {
      fail(m, SpawnStep::setup, rc);
    }
  }
  reach(m, ChildStep::mask);
  if (const long rc = sys(SYS_rt_sigprocmask, SIG_SETMASK, ptr(&p.mask), 0, kSigsetBytes);
      rc != 0) {
    fail(m, SpawnStep::setup, rc);
  }
  reach(m, ChildStep::exec);
  fail(m, SpawnStep::exec, sys(SYS_execve, ptr(p.path), ptr(p.argv), ptr(p.envp)));
}

constexpr std::uint64_t kCloneFlags = CLONE_VM | CLONE_VFORK;

// clone3 (`nr` SYS_clone3, `a` its arguments, `b` their size) or the
// older clone (SYS_clone, `a` the flags, `b` the stack's top, `c` where
// CLONE_PIDFD puts the pidfd), with the child starting in
// childBeforeExec on its own stack; the parent gets the pid or -errno.
// Made raw, as glibc has no clone3 to call and its clone() is taken for
// a fork by interceptors such as ThreadSanitizer's.
__attribute__((noinline)) long cloneInto(long nr, long a, long b, long c, ChildMemory* m) {
  long ret = nr;
  register long childTid asm("r10") = 0;
  register long tls asm("r8") = 0;
  register long fn asm("r12") = ptr(&childBeforeExec);
  register long arg asm("r13") = ptr(m);
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child: the parent's registers but rax, on the new stack.
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit], %%eax\n\t"
      "syscall\n\t"
      "ud2\n"
      "1:"
      : "+a"(ret)
      : "D"(a), "S"(b), "d"(c), "r"(childTid), "r"(tls), "r"(fn), "r"(arg), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory", "cc");
  return ret;
}

// clone3 with the handlers cleared, and a pidfd if `withPidfd`: the pid,
// or -errno where the kernel or a sandbox refuses it, or valgrind does
// not know it.
long cloneClearing(ChildMemory& m, bool withPidfd) {
  m.handlersCleared = true;
  m.pidfd = -1;
  kernel::CloneArgs args{};
  args.flags = kCloneFlags | (withPidfd ? CLONE_PIDFD : 0) | kernel::kClearSighand;
  args.pidfd = withPidfd ? static_cast<std::uint64_t>(ptr(&m.pidfd)) : 0;
  args.exitSignal = SIGCHLD;
  args.stack = static_cast<std::uint64_t>(ptr(m.stack.data()));
  args.stackSize = m.stack.size();
  return cloneInto(SYS_clone3, ptr(&args), sizeof args, 0, &m);
}

// No descriptor left for the pidfd (EMFILE, ENFILE) is no reason not to
// start: the child is then watched by pid, as where the kernel gives no
// pidfd (the kernel table in doc/library.md).
bool noDescriptorToSpare(int err) { return err == EMFILE || err == ENFILE; }

// The older clone, with every signal blocked so that none runs a handler
// in the child before it has reset them; with a pidfd unless that is
// refused. The pid, or -errno.
long cloneBlocked(ChildMemory& m) {
  m.handlersCleared = false;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (const int rc = pthread_sigmask(SIG_SETMASK, &all, &before); rc != 0) {
    return -rc;
  }
  constexpr long kFlags = static_cast<long>(kCloneFlags) | SIGCHLD;
  const long top = ptr(m.stack.data() + m.stack.size());
  // A kernel before 5.2 ignores CLONE_PIDFD, a bit it once knew as
  // CLONE_PID and ignores since: the clone succeeds and writes no pidfd,
  // and this -1 is what then says that there is none.
  m.pidfd = -1;
  long pid = cloneInto(SYS_clone, kFlags | CLONE_PIDFD, top, ptr(&m.pidfd), &m);
  if (pid < 0 &&
      (kernel::refused(static_cast<int>(-pid)) || noDescriptorToSpare(static_cast<int>(-pid)))) {
    m.pidfd = -1;
    pid = cloneInto(SYS_clone, kFlags, top, 0, &m);
  }
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &before, nullptr));
  return pid;
}

// E2BIG: a kernel that knows clone3 but not this size of its arguments.
bool refusedClone3(long rc) {
  return rc < 0 && (kernel::refused(static_cast<int>(-rc)) || rc == -E2BIG);
}

// The process the report tells of, once the clone has returned: running
// unless it failed or died before its execve, when it is reaped first.
// A report the child never wrote means that it ran in memory of its own,
// as under valgrind, which runs the clone as a fork (or that a signal
// ended it before its first step, which then shows as the program's end).
Spawned reported(ChildMemory& m, pid_t pid) {
  const StartReport& r = m.report;
  const bool ran = r.reached == ChildStep::exec || r.reached == ChildStep::none;
  if (r.step == SpawnStep::none && ran) {
    return {.pid = pid, .pidfd = liftAboveStandardStreams(m.pidfd), .group = r.grouped ? pid : -1};
  }
  const Waited end = waitForChild(pid, m.pidfd, WEXITED);
  if (m.pidfd >= 0) {
    ::close(m.pidfd);
  }
  if (r.step != SpawnStep::none) {
    return {.failed = r.step, .errnum = r.errnum};
  }
  Spawned died{.failed = SpawnStep::died, .reached = r.reached};
  if (end.err == 0 && end.info.si_code != CLD_EXITED) {
    died.signal = end.info.si_status;
  }
  return died;
}

// One clone, closing the inherited descriptors from the way `closeFrom`
// names on.
Spawned startOnce(ChildMemory& m, ChildStep closeFrom) {
  m.closeFrom = closeFrom;
  m.report.reached = ChildStep::none;
  m.report.step = SpawnStep::none;
  m.report.grouped = false;
  long pid = cloneClearing(m, true);
  if (pid < 0 && noDescriptorToSpare(static_cast<int>(-pid))) {
    pid = cloneClearing(m, false);
  }
  if (refusedClone3(pid)) {
    pid = cloneBlocked(m);
  }
  if (pid < 0) {
    return {.failed = SpawnStep::clone, .errnum = static_cast<int>(-pid)};
  }
  return reported(m, static_cast<pid_t>(pid));
}

// Whether SIGSYS ended the new process as it closed its descriptors one
// way: a sandbox's filter that kills or traps on a call it does not
// allow rather than refusing it, as one written before close_range may.
bool diedClosing(const Spawned& s) {
  return s.failed == SpawnStep::died && s.signal == SIGSYS &&
         (s.reached == ChildStep::closeRange || s.reached == ChildStep::closeListed);
}

}  // namespace

// A new process that a filter ended as it closed its descriptors is
// started again, to close them the next way. Nothing of that is kept for
// the next call: a filter holds for the thread that set it and what that
// thread starts, so another calling thread may run under another, or none.
Spawned spawn(const ExecPlan& plan) {
  // Not zeroed: the child writes what it reports, and the rest is stack.
  const std::unique_ptr<ChildMemory> memory(new ChildMemory);
  ChildMemory& m = *memory;
  // Until the Child that owns the process exists, nothing may unwind.
  const CancelOnlyInWait cancelHeldOff;
  m.plan = &plan;
  m.parent = ::getpid();
  Spawned s = startOnce(m, ChildStep::closeRange);
  while (diedClosing(s)) {
    s = startOnce(m, static_cast<ChildStep>(static_cast<int>(s.reached) + 1));
  }
  return s;
}

}  // namespace drevik
