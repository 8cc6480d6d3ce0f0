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
#include <cstring>
#include <initializer_list>

#include "process/clock.h"
#include "process/failure.h"
#include "process/linux.h"
#include "process/path_search.h"
#include "process/reap.h"
#include "process/shebang.h"
#include "process/sigchld.h"
#include "process/spawn.h"

namespace drevik {

namespace {

Result<Descriptor> openNullDevice(int flags) {
  return aboveStandardStreams(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY),
                              "cannot open /dev/null", "cannot move /dev/null");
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
  return std::string(
      shebangIn(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0)).interpreter);
}

Error execFailure(const Command& c, int errnum) {
  if (errnum == ENOENT) {
    if (const std::string interpreter = interpreterOf(c); !interpreter.empty()) {
      return failure(
          Error::Step::start, errnum,
          "cannot start " + visible(c.path) + std::string(kItsInterpreter) + visible(interpreter));
    }
  }
  return failure(Error::Step::start, errnum, "cannot start " + visible(c.path));
}

// What the new process was doing when it died, as the user reads it.
const char* doing(ChildStep step) {
  switch (step) {
    case ChildStep::coreLimit:
      return "setting its core file size limit (prlimit64)";
    case ChildStep::deathSignal:
      return "asking to die with the calling thread (prctl)";
    case ChildStep::handlers:
      return "resetting its signal handlers (rt_sigaction)";
    case ChildStep::streams:
      return "wiring its standard streams (dup3)";
    case ChildStep::folder:
      return "entering its folder (chdir)";
    case ChildStep::closeRange:
      return "closing the descriptors it inherited (close_range)";
    case ChildStep::closeListed:
      return "closing the descriptors /proc/self/fd lists";
    case ChildStep::closePolled:
      return "closing the descriptors poll finds open";
    case ChildStep::group:
      return "making its process group (setpgid)";
    case ChildStep::mask:
      return "setting its signal mask (rt_sigprocmask)";
    case ChildStep::none:
    case ChildStep::exec:
      break;
  }
  return "starting";
}

// A death before the execve is drevik's own failure, whoever sent the
// signal (a sandbox, the OOM killer): the program never ran.
Error deathBeforeExec(const Command& c, const Spawned& s) {
  std::string what = "cannot prepare the process for " + visible(c.name) + ": ";
  what += s.signal != 0 ? describeSignal(s.signal) + " ended it" : "it ended";
  what += " while ";
  what += doing(s.reached);
  Error e = failure(Error::Step::setup, 0, std::move(what));
  e.signal = s.signal;
  return e;
}

Error startFailure(const Command& c, const Spawned& s) {
  switch (s.failed) {
    case SpawnStep::setup:
      return failure(Error::Step::setup, s.errnum,
                     "cannot prepare the process for " + visible(c.name));
    case SpawnStep::folder:
      return failure(Error::Step::start, s.errnum,
                     "cannot start " + visible(c.name) + " in " + visible(c.folder));
    case SpawnStep::clone:
      return failure(Error::Step::start, s.errnum,
                     "cannot create a process for " + visible(c.name));
    case SpawnStep::died:
      return deathBeforeExec(c, s);
    case SpawnStep::exec:
    case SpawnStep::none:
      break;
  }
  return execFailure(c, s.errnum);
}

// The clock's time where a deadline is held; else none is read.
CallSignals::Clock::time_point timeIfTimed(const CallSignals& signals, const StopRequest& stop) {
  return signals.deadline() || stop.deadline() ? CallSignals::Clock::now() : kClockUnread;
}

// How long a poll may sleep, -1 standing for no end: until the sooner
// deadline, and a few milliseconds where the child's end cannot be
// polled for.
int pollTimeout(bool pollable, const CallSignals& signals, const StopRequest& stop,
                CallSignals::Clock::time_point now) {
  int timeout = pollable ? -1 : kernel::kPollWithoutPidfdMs;
  for (const std::optional<CallSignals::Clock::time_point> when :
       {signals.deadline(), stop.deadline()}) {
    if (!when) {
      continue;
    }
    const int ms = msUntil(*when, now);
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

// One bufferful, so that a steady writer cannot hold off the child's end:
// `fd`, or -1 once every writer has closed the pipe.
int readOnce(int fd, char* buf, Capture& capture) {
  const ssize_t n = ::read(fd, buf, kReadBuffer);
  if (n > 0) {
    capture.add({buf, static_cast<std::size_t>(n)});
    return fd;
  }
  return n < 0 && errno == EINTR ? fd : -1;
}

// Once the child has ended, only the bytes already in the pipe are its
// own (and its plug-ins', which it waited for); a descendant that still
// writes must not keep the call reading.
void readRest(int fd, char* buf, Capture& capture) {
  int left = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &left) != 0) {
    return;
  }
  while (left > 0) {
    const ssize_t n = ::read(fd, buf, std::min(kReadBuffer, static_cast<std::size_t>(left)));
    if (n <= 0) {
      return;
    }
    capture.add({buf, static_cast<std::size_t>(n)});
    left -= static_cast<int>(n);
  }
}

}  // namespace

// The child gets the null device on standard input and output and a pipe
// on standard error. Our end of the pipe is read only when poll says it
// is readable, or as much as FIONREAD says it holds, so it can stay
// blocking, as the child's end must.
Result<Child> Child::start(const Command& c) {
  Result<Descriptor> in = openNullDevice(O_RDONLY);
  if (!in.ok()) {
    return std::move(in).error();
  }
  Result<Descriptor> out = openNullDevice(O_WRONLY);
  if (!out.ok()) {
    return std::move(out).error();
  }
  Result<Pipe> errPipe = Pipe::open("cannot create a pipe for standard error");
  if (!errPipe.ok()) {
    return std::move(errPipe).error();
  }
  ExecPlan plan;
  plan.path = c.path.c_str();
  plan.argv = c.argv.data();
  plan.envp = c.envp();
  plan.folder = c.folder.empty() ? nullptr : c.folder.c_str();
  plan.in = in.value().get();
  plan.out = out.value().get();
  plan.errPipe = errPipe.value().write.get();
  // glibc's sigset_t starts with the kernel's, bit N-1 for signal N.
  std::memcpy(&plan.mask, &c.mask, sizeof plan.mask);
  const Spawned spawned = spawn(plan);
  if (spawned.failed != SpawnStep::none) {
    return startFailure(c, spawned);
  }
  // Only the child holds its end of the pipe now, so it closes with it.
  return Child(spawned.pid, Descriptor(spawned.pidfd), spawned.group,
               std::move(errPipe.value().read), c.name);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      group_(std::exchange(other.group_, -1)),
      errPipe_(std::move(other.errPipe_)),
      name_(std::move(other.name_)) {}

Child::~Child() {
  if (pid_ < 0) {
    return;
  }
  // A cancelled thread comes here too: the reaping must not be cut short.
  const CancelOnlyInWait cancelHeldOff;
  sendWithContinue(SIGKILL);
  reapChild(pid_, pidfd_.get());
}

// Until the child is reaped, its pidfd names it alone, even when the host
// reaped it behind our back and its pid went to another process; the pid
// is the fallback where pidfd_send_signal is refused (the kernel table in
// doc/library.md). Then its process group, which holds what the child
// started unless they left it: the group's id is the child's pid, which
// names no other group while the child is unreaped, as the first send's
// success says it is (a zombie takes a signal too). The child, in the
// group too, takes the signal once unless it handled the first in
// between.
void Child::send(int sig) const {
  int err = pidfd_ ? kernel::pidfdSendSignal(pidfd_.get(), sig) : ENOSYS;
  if (kernel::refused(err)) {
    err = ::kill(pid_, sig) == 0 ? 0 : errno;
  }
  if (err == 0 && group_ > 1) {
    static_cast<void>(::kill(-group_, sig));
  }
}

// A halted child (SIGSTOP, SIGTSTP) acts on no signal until continued.
void Child::sendWithContinue(int sig) const {
  send(sig);
  send(SIGCONT);
}

// The child's end if it has ended, reaping it; nothing if it runs on.
// ECHILD means that someone else reaped it: the host with waitpid(-1),
// or the kernel, if another copy of the library in this process set
// SIGCHLD back to ignored meanwhile.
Result<std::optional<Ended>> Child::reapIfEnded() {
  const auto [err, info] = waitForChild(pid_, pidfd_.get(), WEXITED | WNOHANG);
  if (err != 0) {
    pid_ = -1;
    std::string what = "cannot wait for " + visible(name_);
    if (err == ECHILD && childStatusesDiscarded()) {
      what += ": its status was discarded, since SIGCHLD is ignored in this process";
    }
    return failure(Error::Step::wait, err, std::move(what));
  }
  if (info.si_pid == 0) {
    return std::optional<Ended>();
  }
  pid_ = -1;
  if (info.si_code == CLD_EXITED) {
    return std::optional<Ended>(Ended{info.si_status, 0});
  }
  return std::optional<Ended>(Ended{0, info.si_status});
}

// Passes on each signal the call took for the child.
void Child::passOnSignals(CallSignals& signals, CallSignals::Clock::time_point now) const {
  while (const int sig = signals.next(now)) {
    sendWithContinue(sig);
  }
}

// One loop: poll, act on what woke it, and look for the child's end
// where it may have come. Without a pidfd that poll can watch, the
// child's state is looked at every kernel::kPollWithoutPidfdMs.
Result<Ended> Child::wait(CallSignals& signals, StopRequest& stop, Capture& capture,
                          const CancelOnlyInWait& cancel) {
  // On the heap: the calling thread's stack may be small.
  const std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  int pipeFd = errPipe_.get();  // -1 once every writer has closed the pipe
  bool pollable = static_cast<bool>(pidfd_);
  enum Slot : std::uint8_t { kChild, kErrPipe, kSignals, kStop, kSlots };
  for (;;) {
    CallSignals::Clock::time_point now = timeIfTimed(signals, stop);
    pollfd watched[kSlots] = {};
    watched[kChild] = {pollable ? pidfd_.get() : -1, POLLIN, 0};
    watched[kErrPipe] = {pipeFd, POLLIN, 0};
    watched[kSignals] = {signals.pollFd(now), POLLIN, 0};
    watched[kStop] = {stop.fd(), POLLIN, 0};
    const int timeout = pollTimeout(pollable, signals, stop, now);
    if (cancel.waitCancellably([&] { return ::poll(watched, kSlots, timeout); }) < 0 &&
        errno != EINTR) {
      return failure(Error::Step::wait, errno, "cannot wait for " + visible(name_));
    }
    now = timeIfTimed(signals, stop);

    if (watched[kSignals].revents != 0 || signals.due(now)) {
      passOnSignals(signals, now);
    }
    if (watched[kErrPipe].revents != 0) {
      pipeFd = readOnce(pipeFd, buf.get(), capture);
    }
    // A stop that comes once the child has ended changes nothing of how
    // it ended, so the end is looked for first.
    const bool stopCame = watched[kStop].revents != 0 && stop.notified();
    if (stopCame || watched[kChild].revents != 0 || !pollable) {
      Result<std::optional<Ended>> reaped = reapIfEnded();
      if (!reaped.ok()) {
        return std::move(reaped).error();
      }
      if (std::optional<Ended>& end = reaped.value()) {
        readRest(pipeFd, buf.get(), capture);
        end->stopActedOn = stop.actedOn();
        return *end;
      }
      // Readable, yet the child runs: Linux 5.2's pidfd.
      pollable = pollable && watched[kChild].revents == 0;
    }
    if (const int sig = stop.signalFor(stopCame, now)) {
      sendWithContinue(sig);
    }
  }
}

}  // namespace drevik
