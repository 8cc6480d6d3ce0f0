#include "process/call_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process/clock.h"
#include "process/failure.h"

namespace drevik {

namespace {

bool has(const sigset_t& set, int sig) { return sigismember(&set, sig) == 1; }

bool ignored(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

bool inMask(std::uint64_t mask, int sig) { return ((mask >> (sig - 1)) & 1U) != 0; }

// The signals pending for the calling thread alone, not for the whole
// process, as /proc shows them; all, when /proc cannot tell. Read into
// the heap: the thread's stack may be small.
std::uint64_t pendingForThisThread() {
  constexpr std::string_view kKey = "\nSigPnd:";
  const int fd = liftAboveStandardStreams(::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    return ~std::uint64_t{0};
  }
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t at = text.find(kKey);
  if (at == std::string::npos) {
    return ~std::uint64_t{0};
  }
  const char* start = text.c_str() + at + kKey.size();
  char* end = nullptr;
  const std::uint64_t mask = std::strtoull(start, &end, 16);
  return end == start ? ~std::uint64_t{0} : mask;
}

// Takes `sig` off the pending signals, the thread's own first.
bool dequeue(int sig) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  const timespec now{0, 0};
  return ::sigtimedwait(&only, nullptr, &now) == sig;
}

}  // namespace

// The four are blocked at once, which also reads the caller's mask.
Result<CallSignals> CallSignals::enter(const sigset_t& blockedForCall) {
  const sigset_t endings = terminationSignalSet();
  sigset_t callerMask;
  if (const int rc = pthread_sigmask(SIG_BLOCK, &endings, &callerMask); rc != 0) {
    return failure(Error::Step::setup, rc, "cannot block signals");
  }
  Result<StatusesKept> statuses = StatusesKept::keep();
  if (!statuses.ok()) {
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &callerMask, nullptr));
    return std::move(statuses).error();
  }
  CallSignals signals(blockedForCall, callerMask, std::move(statuses).value());
  if (sigisemptyset(&signals.watched_) != 0) {
    return signals;
  }
  Result<Descriptor> fd =
      aboveStandardStreams(::signalfd(-1, &signals.watched_, SFD_CLOEXEC | SFD_NONBLOCK),
                           "cannot create a signalfd", "cannot move a signalfd");
  if (!fd.ok()) {
    return std::move(fd).error();
  }
  signals.fd_ = std::move(fd).value();
  return signals;
}

// One the caller ignores, or blocked already but not for the call, is
// left out of the signalfd.
CallSignals::CallSignals(const sigset_t& blockedForCall, const sigset_t& callerMask,
                         StatusesKept statuses)
    : blockedForCall_(blockedForCall),
      callerMask_(callerMask),
      childMask_(callerMask),
      statuses_(std::move(statuses)) {
  sigemptyset(&watched_);
  for (const int sig : kTerminationSignals) {
    if (has(blockedForCall_, sig)) {
      sigdelset(&childMask_, sig);
    }
    if ((has(blockedForCall_, sig) || !has(callerMask_, sig)) && !ignored(sig)) {
      sigaddset(&watched_, sig);
    }
  }
}

CallSignals::CallSignals(CallSignals&& other) noexcept
    : blockedForCall_(other.blockedForCall_),
      callerMask_(other.callerMask_),
      childMask_(other.childMask_),
      watched_(other.watched_),
      statuses_(std::move(other.statuses_)),
      fd_(std::move(other.fd_)),
      taken_(other.taken_),
      takenCount_(std::exchange(other.takenCount_, 0)),
      graceEnd_(other.graceEnd_),
      graceRuns_(other.graceRuns_),
      masked_(std::exchange(other.masked_, false)) {}

int CallSignals::pollFd(Clock::time_point now) const {
  return graceRuns_ && now < graceEnd_ ? -1 : fd_.get();
}

int CallSignals::next(Clock::time_point now) {
  sigset_t pending;
  sigset_t ours;
  if (!fd_ || sigpending(&pending) != 0 || sigandset(&ours, &pending, &watched_) != 0) {
    return 0;
  }
  // The common case: none of the watched signals is pending.
  if (sigisemptyset(&ours) != 0) {
    graceRuns_ = false;
    return 0;
  }
  const int sig = takeOne(pending, now);
  remember(sig);
  return sig;
}

// Each signal taken is raised once again when the call ends.
void CallSignals::remember(int sig) {
  const int* const begin = taken_.data();
  const int* const end = begin + takenCount_;
  if (sig != 0 && takenCount_ < taken_.size() && std::find(begin, end, sig) == end) {
    taken_[takenCount_++] = sig;
  }
}

// Whether a pending `sig` is the call's to take now: blocked for the
// call, sent to this thread, or left untaken by the other threads through
// a whole grace.
bool CallSignals::mayTake(int sig, Clock::time_point now, std::uint64_t threadPending) const {
  return has(blockedForCall_, sig) || due(now) || inMask(threadPending, sig);
}

// Whether telling the thread's own pending signals from the process's
// matters for any that is pending: /proc is read only then.
bool CallSignals::needsThreadPending(const sigset_t& pending, Clock::time_point now) const {
  return !due(now) &&
         std::any_of(kTerminationSignals.begin(), kTerminationSignals.end(), [&](int sig) {
           return has(watched_, sig) && has(pending, sig) && !has(blockedForCall_, sig);
         });
}

// Takes a watched signal that is the call's; a grace starts for one that
// is pending for the process alone.
int CallSignals::takeOne(const sigset_t& pending, Clock::time_point now) {
  const std::uint64_t threadPending = needsThreadPending(pending, now) ? pendingForThisThread() : 0;
  bool forOthers = false;
  for (const int sig : kTerminationSignals) {
    if (!has(watched_, sig) || !has(pending, sig)) {
      continue;
    }
    if (!mayTake(sig, now, threadPending)) {
      forOthers = true;
    } else if (dequeue(sig)) {
      return sig;
    }
  }
  if (!forOthers) {
    graceRuns_ = false;
  } else if (!graceRuns_) {
    graceRuns_ = true;
    graceEnd_ = readIfUnread(now) + kLeftToOtherThreads;
  }
  return 0;
}

CallSignals::~CallSignals() {
  if (!masked_) {
    return;
  }
  fd_.reset();
  static_cast<void>(pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr));
  for (std::size_t i = 0; i < takenCount_; ++i) {
    static_cast<void>(::pthread_kill(::pthread_self(), taken_[i]));
  }
}

}  // namespace drevik
