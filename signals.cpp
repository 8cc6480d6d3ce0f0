#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "failure.h"

namespace drevik {

namespace {

bool has(const sigset_t& set, int sig) { return sigismember(&set, sig) == 1; }

bool ignored(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The signals pending for the calling thread alone, not for the whole
// process, as /proc shows them; all, when /proc cannot tell.
std::uint64_t pendingForThisThread() {
  const int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ~std::uint64_t{0};
  }
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = '\0';
  const char* line = std::strstr(text, "\nSigPnd:");
  if (line == nullptr) {
    return ~std::uint64_t{0};
  }
  char* end = nullptr;
  const std::uint64_t mask = std::strtoull(line + std::strlen("\nSigPnd:"), &end, 16);
  return end == line + std::strlen("\nSigPnd:") ? ~std::uint64_t{0} : mask;
}

bool inMask(std::uint64_t mask, int sig) { return ((mask >> (sig - 1)) & 1U) != 0; }

// Takes `sig` off the pending signals, the thread's own first.
bool dequeue(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  const timespec now{0, 0};
  return ::sigtimedwait(&only, nullptr, &now) == sig;
}

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel reaps each child at
// once and no one can read its status.
bool discards(const struct sigaction& a) {
  return a.sa_handler == SIG_IGN || (a.sa_flags & SA_NOCLDWAIT) != 0;
}

// glibc adds SA_RESTORER (0x04000000 on x86-64, from <asm/signal.h>) to
// every action it sets, so it says nothing about who set one.
constexpr int kRestorer = 0x04000000;

bool same(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && (a.sa_flags | kRestorer) == (b.sa_flags | kRestorer);
}

// SIGCHLD as the host had it before the first of the calls now waiting,
// and as they set it. Process-wide by nature, so shared by every call.
struct SharedChild {
  std::mutex lock;
  int calls = 0;
  struct sigaction host {};
  struct sigaction ours {};
  bool changed = false;
};

SharedChild& sharedChild() {
  static SharedChild s;
  return s;
}

Outcome keepChildStatus(SharedChild& s) {
  if (::sigaction(SIGCHLD, nullptr, &s.host) != 0) {
    return failure(Error::Step::setup, errno, "cannot read the action of SIGCHLD");
  }
  if (!discards(s.host)) {
    return std::nullopt;
  }
  s.ours = s.host;
  s.ours.sa_flags &= ~SA_NOCLDWAIT;
  if (s.ours.sa_handler == SIG_IGN) {
    s.ours.sa_handler = SIG_DFL;
  }
  if (::sigaction(SIGCHLD, &s.ours, nullptr) != 0) {
    return failure(Error::Step::setup, errno, "cannot set the action of SIGCHLD");
  }
  s.changed = true;
  return std::nullopt;
}

// The host's children that ended while SIGCHLD was not ignored are
// zombies; with it ignored again, the kernel would have reaped them.
void reapZombies() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    info = {};
  }
}

// Only the host's own action is put back; one that another thread set
// meanwhile stays.
void putBackChild(SharedChild& s) {
  if (!s.changed) {
    return;
  }
  s.changed = false;
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0 || !same(now, s.ours) ||
      ::sigaction(SIGCHLD, &s.host, nullptr) != 0) {
    return;
  }
  reapZombies();
}

Outcome enterChild() {
  SharedChild& s = sharedChild();
  const std::lock_guard<std::mutex> held(s.lock);
  if (s.calls == 0) {
    if (auto e = keepChildStatus(s)) {
      return e;
    }
  }
  ++s.calls;
  return std::nullopt;
}

void leaveChild() {
  SharedChild& s = sharedChild();
  const std::lock_guard<std::mutex> held(s.lock);
  if (--s.calls == 0) {
    putBackChild(s);
  }
}

}  // namespace

bool childrenDiscarded() {
  struct sigaction now {};
  return ::sigaction(SIGCHLD, nullptr, &now) == 0 && discards(now);
}

// The four are blocked at once, which also reads the caller's mask; one
// the caller ignores, or blocked already and does not own, is then left
// out of the signalfd.
Outcome CallSignals::enter() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : kStopSignals) {
    sigaddset(&stops, sig);
  }
  if (const int rc = pthread_sigmask(SIG_BLOCK, &stops, &callerMask_); rc != 0) {
    return failure(Error::Step::setup, rc, "cannot block signals");
  }
  masked_ = true;
  if (auto e = enterChild()) {
    return e;
  }
  childEntered_ = true;
  childMask_ = callerMask_;
  sigemptyset(&watched_);
  for (const int sig : kStopSignals) {
    if (has(owned_, sig)) {
      sigdelset(&childMask_, sig);
    }
    if ((has(owned_, sig) || !has(callerMask_, sig)) && !ignored(sig)) {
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

int CallSignals::pollFd(Clock::time_point now) const {
  return graceRuns_ && now < graceEnd_ ? -1 : fd_.get();
}

int CallSignals::timeoutMs(Clock::time_point now) const {
  if (!graceRuns_) {
    return -1;
  }
  return msUntil(graceEnd_, now);
}

int CallSignals::next(Clock::time_point now) {
  if (!fd_) {
    return 0;
  }
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return 0;
  }
  const int sig = takeOne(pending, now);
  if (sig != 0 && takenCount_ < taken_.size() &&
      std::find(taken_.begin(), taken_.begin() + takenCount_, sig) ==
          taken_.begin() + takenCount_) {
    taken_[takenCount_++] = sig;
  }
  return sig;
}

// Whether a pending `sig` is the call's to take now: owned, sent to this
// thread, or left untaken by the other threads through a whole grace.
// `thread` is read from /proc once, when first needed.
bool CallSignals::mayTake(int sig, Clock::time_point now,
                          std::optional<std::uint64_t>& thread) const {
  if (has(owned_, sig) || due(now)) {
    return true;
  }
  if (!thread) {
    thread = pendingForThisThread();
  }
  return inMask(*thread, sig);
}

// Takes a watched signal that is the call's; a grace starts for one that
// is pending for the process alone.
int CallSignals::takeOne(const sigset_t& pending, Clock::time_point now) {
  std::optional<std::uint64_t> thread;
  bool forOthers = false;
  for (const int sig : kStopSignals) {
    if (!has(watched_, sig) || !has(pending, sig)) {
      continue;
    }
    if (!mayTake(sig, now, thread)) {
      forOthers = true;
    } else if (dequeue(sig)) {
      return sig;
    }
  }
  if (!forOthers) {
    graceRuns_ = false;
  } else if (!graceRuns_) {
    graceRuns_ = true;
    graceEnd_ = now + kGrace;
  }
  return 0;
}

CallSignals::~CallSignals() {
  fd_.reset();
  if (childEntered_) {
    leaveChild();
  }
  if (!masked_) {
    return;
  }
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr));
  for (std::size_t i = 0; i < takenCount_; ++i) {
    static_cast<void>(::pthread_kill(::pthread_self(), taken_[i]));
  }
}

}  // namespace drevik
