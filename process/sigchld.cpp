#include "process/sigchld.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "process/failure.h"

namespace drevik {

namespace {

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel reaps each child at
// once and no one can read its status.
bool discards(const struct sigaction& a) {
  return a.sa_handler == SIG_IGN || (a.sa_flags & SA_NOCLDWAIT) != 0;
}

// glibc adds SA_RESTORER (0x04000000 on x86-64, from <asm/signal.h>) to
// every action it sets, and one inherited across execve has none, so it
// says nothing about who set an action.
constexpr int kRestorer = 0x04000000;

bool same(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && (a.sa_flags | kRestorer) == (b.sa_flags | kRestorer);
}

// SIGCHLD as the host had it before the first of the calls now keeping
// statuses, and as they set it.
struct KeptState {
  std::mutex lock;
  int holders = 0;
  struct sigaction host {};
  struct sigaction ours {};
  bool changed = false;
};

// Constant-initialized, with no guard that a fork could copy halfway
// through a first call's initialization and leave the child waiting on.
constinit KeptState keptState;

// The host's action without what discards statuses.
struct sigaction keeping(struct sigaction host) {
  host.sa_flags &= ~SA_NOCLDWAIT;
  if (host.sa_handler == SIG_IGN) {
    host.sa_handler = SIG_DFL;
  }
  return host;
}

Result<void> setDefaultIfDiscarding(KeptState& s) {
  if (::sigaction(SIGCHLD, nullptr, &s.host) != 0) {
    return failure(Error::Step::setup, errno, "cannot read the action of SIGCHLD");
  }
  if (!discards(s.host)) {
    return {};
  }
  s.ours = keeping(s.host);
  if (::sigaction(SIGCHLD, &s.ours, nullptr) != 0) {
    return failure(Error::Step::setup, errno, "cannot set the action of SIGCHLD");
  }
  s.changed = true;
  return {};
}

// The host's children that ended while SIGCHLD was not ignored are
// zombies; with it ignored again, the kernel would have reaped them.
void reapHostsZombies() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    info = {};
  }
}

// Only the host's own action is put back; one that another thread set
// meanwhile stays.
void putBackHostsAction(KeptState& s) {
  if (!s.changed) {
    return;
  }
  s.changed = false;
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0 || !same(now, s.ours) ||
      ::sigaction(SIGCHLD, &s.host, nullptr) != 0) {
    return;
  }
  reapHostsZombies();
}

// fork, in a host that forks without exec (a pre-fork server), must not
// copy the bookkeeping halfway through a change, nor a lock held by
// another thread, which no thread of the child would ever release.
void lockBeforeFork() { keptState.lock.lock(); }
void unlockInParent() { keptState.lock.unlock(); }

// No call waits in the child: it gets back what the host had, as if no
// call had ever set it, so that its own children are reaped by the
// kernel as the host asked, and its own calls count from none.
void forgetCallsInChild() {
  KeptState& s = keptState;
  s.holders = 0;
  putBackHostsAction(s);  // a new process, with no zombie of its own to reap
  // Locked by this same thread before the fork.
  s.lock.unlock();
}

pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void handleForks() {
  static_cast<void>(pthread_atfork(lockBeforeFork, unlockInParent, forgetCallsInChild));
}

}  // namespace

bool childStatusesDiscarded() {
  struct sigaction now {};
  return ::sigaction(SIGCHLD, nullptr, &now) == 0 && discards(now);
}

Result<StatusesKept> StatusesKept::keep() {
  // Once for the process (each copy of the library has its own), and
  // not under the lock, which the handlers take while fork holds its own.
  // pthread_once, unlike a static's guard, starts afresh in a child
  // forked while another thread was in it.
  static_cast<void>(pthread_once(&forkHandlersOnce, handleForks));
  KeptState& s = keptState;
  const std::lock_guard<std::mutex> held(s.lock);
  if (s.holders == 0) {
    if (Result<void> set = setDefaultIfDiscarding(s); !set.ok()) {
      return std::move(set).error();
    }
  }
  ++s.holders;
  StatusesKept kept;
  kept.held_ = true;
  return kept;
}

StatusesKept::~StatusesKept() {
  if (!held_) {
    return;
  }
  KeptState& s = keptState;
  const std::lock_guard<std::mutex> held(s.lock);
  if (--s.holders == 0) {
    putBackHostsAction(s);
  }
}

}  // namespace drevik
