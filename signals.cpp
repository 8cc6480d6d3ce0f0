#include "signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "runner.h"

namespace drevik {

namespace {

// One disposition a call may change for the whole process: what the host
// had, what it was set to, and whether it was.
struct Kept {
  int sig;
  struct sigaction host {};
  struct sigaction ours {};
  bool changed = false;
};

// What the host had before the first of the calls now waiting. Process-
// wide by nature, so shared by every call; guarded by `lock`.
struct Saved {
  std::mutex lock;
  int calls = 0;
  Kept interrupt{SIGINT};
  Kept quit{SIGQUIT};
  Kept child{SIGCHLD};
};

Saved& saved() {
  static Saved s;
  return s;
}

bool ignores(const struct sigaction& a) { return a.sa_handler == SIG_IGN; }

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel reaps each child at
// once and no one can read its status.
bool discardsChildren(const struct sigaction& a) {
  return ignores(a) || (a.sa_flags & SA_NOCLDWAIT) != 0;
}

// glibc adds SA_RESTORER (0x04000000 on x86-64, from <asm/signal.h>) to
// every action it sets, so it says nothing about who set one.
constexpr int kRestorer = 0x04000000;

bool same(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && (a.sa_flags | kRestorer) == (b.sa_flags | kRestorer);
}

Outcome readAction(Kept& k) {
  if (::sigaction(k.sig, nullptr, &k.host) != 0) {
    return failure(Error::Step::setup, errno, "cannot read the action of " + signalName(k.sig));
  }
  return std::nullopt;
}

Outcome setAction(Kept& k) {
  if (::sigaction(k.sig, &k.ours, nullptr) != 0) {
    return failure(Error::Step::setup, errno, "cannot set the action of " + signalName(k.sig));
  }
  k.changed = true;
  return std::nullopt;
}

// Sets and reads in one call; ignoring what the host ignores already
// changes nothing, so that is not put back.
Outcome ignore(Kept& k) {
  k.ours = {};
  k.ours.sa_handler = SIG_IGN;
  sigemptyset(&k.ours.sa_mask);
  if (::sigaction(k.sig, &k.ours, &k.host) != 0) {
    return failure(Error::Step::setup, errno, "cannot ignore " + signalName(k.sig));
  }
  k.changed = !ignores(k.host);
  return std::nullopt;
}

// Keeps the host's handler, if it has one, so that it still hears of its
// own children while the call waits.
Outcome keepChildren(Kept& k) {
  if (auto e = readAction(k)) {
    return e;
  }
  if (!discardsChildren(k.host)) {
    return std::nullopt;
  }
  k.ours = k.host;
  k.ours.sa_flags &= ~SA_NOCLDWAIT;
  if (ignores(k.host)) {
    k.ours.sa_handler = SIG_DFL;
  }
  return setAction(k);
}

// Only the host's own action is put back; one that another thread set
// meanwhile stays.
void putBack(Kept& k) {
  if (!k.changed) {
    return;
  }
  k.changed = false;
  struct sigaction now {};
  if (::sigaction(k.sig, nullptr, &now) == 0 && same(now, k.ours)) {
    static_cast<void>(::sigaction(k.sig, &k.host, nullptr));
  }
}

// The host's children that ended while SIGCHLD was not ignored are
// zombies; with it ignored again, the kernel would have reaped them.
void reapZombies() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    info = {};
  }
}

void putBackAll(Saved& s) {
  putBack(s.interrupt);
  putBack(s.quit);
  const bool childChanged = s.child.changed;
  putBack(s.child);
  struct sigaction now {};
  if (childChanged && ::sigaction(SIGCHLD, nullptr, &now) == 0 && discardsChildren(now)) {
    reapZombies();
  }
}

Outcome setForFirstCall(Saved& s) {
  Outcome e = ignore(s.interrupt);
  if (!e) {
    e = ignore(s.quit);
  }
  if (!e) {
    e = keepChildren(s.child);
  }
  if (e) {
    putBackAll(s);
  }
  return e;
}

}  // namespace

Outcome SharedDispositions::enter() {
  Saved& s = saved();
  const std::lock_guard<std::mutex> held(s.lock);
  if (s.calls == 0) {
    if (auto e = setForFirstCall(s)) {
      return e;
    }
  }
  ++s.calls;
  entered_ = true;
  sigemptyset(&childDefaults_);
  for (const Kept* k : {&s.interrupt, &s.quit}) {
    if (!ignores(k->host)) {
      sigaddset(&childDefaults_, k->sig);
    }
  }
  return std::nullopt;
}

void SharedDispositions::leave() {
  if (!entered_) {
    return;
  }
  entered_ = false;
  Saved& s = saved();
  const std::lock_guard<std::mutex> held(s.lock);
  if (--s.calls == 0) {
    putBackAll(s);
  }
}

namespace {

// Passed on to the child: a service manager's stop and a closed terminal.
// SIGINT and SIGQUIT come from the terminal to the child directly.
constexpr int kForwarded[] = {SIGTERM, SIGHUP};

}  // namespace

// Both are blocked at once, which also reads the caller's mask; one the
// caller blocked already or ignores is then left out of the signalfd, and
// the caller's mask comes back as it was.
Outcome CallerSignals::enter() {
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (const int sig : kForwarded) {
    sigaddset(&forwarded, sig);
  }
  const int rc = pthread_sigmask(SIG_BLOCK, &forwarded, &callerMask_);
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot block signals");
  }
  masked_ = true;
  sigemptyset(&watched_);
  for (const int sig : kForwarded) {
    struct sigaction now {};
    if (sigismember(&callerMask_, sig) == 0 && ::sigaction(sig, nullptr, &now) == 0 &&
        !ignores(now)) {
      sigaddset(&watched_, sig);
    }
  }
  if (sigisemptyset(&watched_) != 0) {
    return std::nullopt;
  }
  fd_.reset(::signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) {
    return failure(Error::Step::setup, errno, "cannot create a signalfd");
  }
  return std::nullopt;
}

int CallerSignals::take() {
  signalfd_siginfo info{};
  const ssize_t n = ::read(fd_.get(), &info, sizeof info);
  if (n != static_cast<ssize_t>(sizeof info)) {
    return 0;
  }
  const int sig = static_cast<int>(info.ssi_signo);
  if (std::find(taken_.begin(), taken_.end(), sig) == taken_.end()) {
    taken_.push_back(sig);
  }
  return sig;
}

CallerSignals::~CallerSignals() {
  fd_.reset();
  if (!masked_) {
    return;
  }
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr));
  for (const int sig : taken_) {
    static_cast<void>(::pthread_kill(::pthread_self(), sig));
  }
}

}  // namespace drevik
