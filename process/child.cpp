#include "process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "process/failure.h"
#include "process/linux.h"
#include "process/path_search.h"
#include "process/reap.h"
#include "process/spawn.h"

namespace drevik {

namespace {

Result<Descriptor> openNullDevice(int flags) {
  Descriptor fd(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return failure(Error::Step::setup, errno, "cannot open /dev/null");
  }
  return aboveStandardStreams(std::move(fd), "cannot move /dev/null");
}

// The descriptors that become the child's standard streams, and our end
// of its standard error. Our end is read only when poll says it is
// readable, or as much as FIONREAD says it holds, so it can stay
// blocking, as the child's end must.
struct Streams {
  Descriptor in;
  Descriptor out;
  Pipe err;

  [[nodiscard]] static Result<Streams> open() {
    Result<Descriptor> in = openNullDevice(O_RDONLY);
    if (!in.ok()) {
      return std::move(in).error();
    }
    Result<Descriptor> out = openNullDevice(O_WRONLY);
    if (!out.ok()) {
      return std::move(out).error();
    }
    Result<Pipe> err = Pipe::open("cannot create a pipe for standard error");
    if (!err.ok()) {
      return std::move(err).error();
    }
    return Streams{std::move(in).value(), std::move(out).value(), std::move(err).value()};
  }
};

std::uint64_t maskBits(const sigset_t& set) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sigismember(&set, sig) == 1) {
      bits |= std::uint64_t{1} << (sig - 1);
    }
  }
  return bits;
}

// The interpreter named by the "#!" line of the file `c` ran, or "" when
// it has none: execve says ENOENT of a script whose interpreter is
// missing. A relative path was executed from the command's folder.
std::string interpreterOf(const Command& c) {
  const bool fromFolder = !c.folder.empty() && !c.path.empty() && c.path.front() != '/';
  const int fd = liftAboveStandardStreams(::open(
      fromFolder ? joinPath(c.folder, c.path).c_str() : c.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    return {};
  }
  char head[256];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n < 2 || head[0] != '#' || head[1] != '!') {
    return {};
  }
  const std::string_view line(head + 2, static_cast<std::size_t>(n - 2));
  const std::size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos) {
    return {};
  }
  const std::size_t to = line.find_first_of(" \t\n", from);
  return std::string(line.substr(from, to == std::string_view::npos ? to : to - from));
}

Error execFailure(const Command& c, int errnum) {
  if (errnum == ENOENT) {
    if (const std::string interpreter = interpreterOf(c); !interpreter.empty()) {
      return failure(Error::Step::start, errnum,
                     "cannot start " + c.path + ": its interpreter " + interpreter);
    }
  }
  return failure(Error::Step::start, errnum, "cannot start " + c.path);
}

Error startFailure(const Command& c, const Spawned& s) {
  switch (s.failed) {
    case SpawnStep::setup:
      return failure(Error::Step::setup, s.errnum, "cannot prepare the process for " + c.name);
    case SpawnStep::folder:
      return failure(Error::Step::start, s.errnum, "cannot start " + c.name + " in " + c.folder);
    case SpawnStep::clone:
      return failure(Error::Step::start, s.errnum, "cannot create a process for " + c.name);
    case SpawnStep::exec:
    case SpawnStep::none:
      break;
  }
  return execFailure(c, s.errnum);
}

// One bufferful a wake-up, so that a steady writer cannot hold off the
// child's end.
constexpr std::size_t kReadBuffer = 16384;

// The sooner of two poll timeouts, -1 standing for none.
int sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

}  // namespace

// What one wait carries from one wake-up to the next. The read buffer is
// on the heap: the calling thread's stack may be small.
struct Child::Waiting {
  CallSignals& signals;
  StopRequest& stop;
  Capture& capture;
  const CancelOnlyInWait& cancel;
  std::unique_ptr<char[]> buf;
  int errFd;      // -1 once every writer has closed the pipe
  bool pollable;  // whether poll can watch the pidfd
  CallSignals::Clock::time_point now{};
};

// What woke the wait.
struct Child::Woken {
  bool child = false;
  bool err = false;
  bool signals = false;
  bool stop = false;
};

Result<Child> Child::start(const Command& c) {
  Result<Streams> streams = Streams::open();
  if (!streams.ok()) {
    return std::move(streams).error();
  }
  const Streams& s = streams.value();
  ExecPlan plan;
  plan.path = c.path.c_str();
  plan.argv = c.argv.data();
  plan.envp = c.envp();
  plan.folder = c.folder.empty() ? nullptr : c.folder.c_str();
  plan.in = s.in.get();
  plan.out = s.out.get();
  plan.err = s.err.write.get();
  plan.mask = maskBits(c.mask);
  const Spawned spawned = spawn(plan);
  if (spawned.failed != SpawnStep::none) {
    return startFailure(c, spawned);
  }
  // Only the child holds its end of the pipe now, so it closes with it.
  return Child(spawned.pid, Descriptor(spawned.pidfd), std::move(streams.value().err.read));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      err_(std::move(other.err_)) {}

Child::~Child() {
  if (pid_ < 0) {
    return;
  }
  // A cancelled thread comes here too: the reaping must not be cut short.
  int cancel = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
  sendWithContinue(SIGKILL);
  reapChild(pid_, pidfd_.get());
  pthread_setcancelstate(cancel, nullptr);
}

// Until the child is reaped, its pidfd names it alone, even when the host
// reaped it behind our back and its pid went to another process; the pid
// is the fallback where pidfd_send_signal is refused (process/linux.h).
void Child::send(int sig) const {
  if (const int err = pidfd_ ? kernel::pidfdSendSignal(pidfd_.get(), sig) : ENOSYS;
      kernel::refused(err)) {
    static_cast<void>(::kill(pid_, sig));
  }
}

// A stopped child (SIGSTOP, SIGTSTP) acts on no signal until continued.
void Child::sendWithContinue(int sig) const {
  send(sig);
  send(SIGCONT);
}

// A child that cannot be waited for counts as ended: reaping it says why.
bool Child::hasEnded(const std::string& name) const {
  Result<siginfo_t> info = waitForChild(pid_, pidfd_.get(), WEXITED | WNOHANG | WNOWAIT, name);
  return !info.ok() || info.value().si_pid != 0;
}

// The child's end if it has ended, reaping it; nothing if it runs on.
Result<std::optional<Ended>> Child::reapIfEnded(const std::string& name) {
  Result<siginfo_t> reaped = waitForChild(pid_, pidfd_.get(), WEXITED | WNOHANG, name);
  if (!reaped.ok()) {
    pid_ = -1;
    return std::move(reaped).error();
  }
  const siginfo_t& info = reaped.value();
  if (info.si_pid == 0) {
    return std::optional<Ended>();
  }
  pid_ = -1;
  if (info.si_code == CLD_EXITED) {
    return std::optional<Ended>(Ended{info.si_status, 0});
  }
  return std::optional<Ended>(Ended{0, info.si_status});
}

Result<Ended> Child::wait(const std::string& name, CallSignals& signals, StopRequest& stop,
                          Capture& capture, const CancelOnlyInWait& cancel) {
  Waiting w{signals,
            stop,
            capture,
            cancel,
            std::unique_ptr<char[]>(new char[kReadBuffer]),
            err_.get(),
            static_cast<bool>(pidfd_)};
  for (;;) {
    Result<std::optional<Ended>> ended = wakeUp(w, name);
    if (!ended.ok()) {
      return std::move(ended).error();
    }
    if (const std::optional<Ended>& end = ended.value()) {
      return *end;
    }
  }
}

// One wake-up: whatever woke the wait is acted on, and the child reaped
// once it has ended.
Result<std::optional<Ended>> Child::wakeUp(Waiting& w, const std::string& name) {
  Result<Woken> woken = pollOnce(w, name);
  if (!woken.ok()) {
    return std::move(woken).error();
  }
  const Woken& why = woken.value();
  if (why.signals || w.signals.due(w.now)) {
    passOnSignals(w);
  }
  const bool endedBeforeStop = why.stop && w.stop.notified() && actOnStop(w, name);
  if (const int sig = w.stop.escalate(w.now)) {
    sendWithContinue(sig);
  }
  if (why.err) {
    readPipe(w);
  }
  if (!why.child && w.pollable && !endedBeforeStop) {
    return std::optional<Ended>();
  }
  Result<std::optional<Ended>> reaped = reapIfEnded(name);
  if (reaped.ok() && reaped.value()) {
    readRest(w);
    reaped.value()->stopped = w.stop.actedOn();
  } else if (reaped.ok()) {
    w.pollable = false;  // readable, yet the child runs: Linux 5.2's pidfd
  }
  return reaped;
}

// The clock's time where a deadline is held; else none is read.
CallSignals::Clock::time_point Child::clockTime(const Waiting& w) {
  return w.signals.timed() || w.stop.timed() ? CallSignals::Clock::now() : kClockUnread;
}

// Without a pidfd that poll can watch, the child's state is looked at
// every few milliseconds (process/linux.h).
Result<Child::Woken> Child::pollOnce(Waiting& w, const std::string& name) const {
  w.now = clockTime(w);
  const int timeout =
      sooner(sooner(w.pollable ? -1 : kernel::kPollWithoutPidfdMs, w.signals.timeoutMs(w.now)),
             w.stop.timeoutMs(w.now));
  pollfd watched[] = {
      {w.pollable ? pidfd_.get() : -1, POLLIN, 0},
      {w.errFd, POLLIN, 0},
      {w.signals.pollFd(w.now), POLLIN, 0},
      {w.stop.fd(), POLLIN, 0},
  };
  const int polled =
      w.cancel.waitCancellably([&] { return ::poll(watched, std::size(watched), timeout); });
  if (polled < 0 && errno != EINTR) {
    return failure(Error::Step::wait, errno, "cannot wait for " + name);
  }
  w.now = clockTime(w);
  return Woken{watched[0].revents != 0, watched[1].revents != 0, watched[2].revents != 0,
               watched[3].revents != 0};
}

void Child::passOnSignals(Waiting& w) const {
  while (const int sig = w.signals.next(w.now)) {
    sendWithContinue(sig);
  }
}

// A stop that comes once the child has ended changes nothing of how it
// ended: true then, so that it is reaped at once.
bool Child::actOnStop(Waiting& w, const std::string& name) const {
  if (hasEnded(name)) {
    return true;
  }
  sendWithContinue(w.stop.actOn(w.now));
  return false;
}

// One bufferful; poll skips the pipe once every writer has closed it.
void Child::readPipe(Waiting& w) {
  const ssize_t n = ::read(w.errFd, w.buf.get(), kReadBuffer);
  if (n > 0) {
    w.capture.add({w.buf.get(), static_cast<std::size_t>(n)});
  } else if (n == 0 || errno != EINTR) {
    w.errFd = -1;
  }
}

// Once the child has ended, only the bytes already in the pipe are its
// own (and its plug-ins', which it waited for); a descendant that still
// writes must not keep the call reading.
void Child::readRest(Waiting& w) {
  int left = 0;
  if (w.errFd < 0 || ::ioctl(w.errFd, FIONREAD, &left) != 0) {
    return;
  }
  while (left > 0) {
    const std::size_t want = std::min(kReadBuffer, static_cast<std::size_t>(left));
    const ssize_t n = ::read(w.errFd, w.buf.get(), want);
    if (n <= 0) {
      return;
    }
    w.capture.add({w.buf.get(), static_cast<std::size_t>(n)});
    left -= static_cast<int>(n);
  }
}

}  // namespace drevik
