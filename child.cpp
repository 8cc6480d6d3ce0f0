#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clone_child.h"
#include "failure.h"
#include "reap.h"

namespace drevik {

namespace {

Outcome openNullDevice(int flags, Descriptor& fd) {
  fd.reset(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return failure(Error::Step::setup, errno, "cannot open /dev/null");
  }
  if (const int err = keepAboveStandardStreams(fd); err != 0) {
    return failure(Error::Step::setup, err, "cannot move /dev/null");
  }
  return std::nullopt;
}

// Our end is read only when poll says it is readable, or as much as
// FIONREAD says it holds, so it can stay blocking, as the child's end must.
Outcome openErrorPipe(Descriptor& readEnd, Descriptor& writeEnd) {
  if (const int err = openPipe(readEnd, writeEnd); err != 0) {
    return failure(Error::Step::setup, err, "cannot create a pipe for standard error");
  }
  return std::nullopt;
}

struct Streams {
  Descriptor in;
  Descriptor out;
  Descriptor errRead;
  Descriptor errWrite;
};

Outcome openStreams(Streams& s) {
  if (auto e = openNullDevice(O_RDONLY, s.in)) {
    return e;
  }
  if (auto e = openNullDevice(O_WRONLY, s.out)) {
    return e;
  }
  return openErrorPipe(s.errRead, s.errWrite);
}

std::uint64_t maskBits(const sigset_t& set) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sigismember(&set, sig) == 1) {
      bits |= std::uint64_t{1} << (sig - 1);
    }
  }
  return bits;
}

// The interpreter named by the "#!" line of `path`, or "" when it has
// none: execve says ENOENT of a script whose interpreter is missing.
std::string interpreterOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

Error startFailure(const Command& c, const Spawned& s) {
  switch (s.failed) {
    case SpawnStage::setup:
      return failure(Error::Step::setup, s.errnum, "cannot prepare the process for " + c.name);
    case SpawnStage::folder:
      return failure(Error::Step::start, s.errnum, "cannot start " + c.name + " in " + c.folder);
    case SpawnStage::exec:
      if (s.errnum == ENOENT) {
        if (const std::string interpreter = interpreterOf(c.path); !interpreter.empty()) {
          return failure(Error::Step::start, s.errnum,
                         "cannot start " + c.path + ": its interpreter " + interpreter);
        }
      }
      break;
    case SpawnStage::clone:
      return failure(Error::Step::start, s.errnum, "cannot create a process for " + c.name);
    case SpawnStage::none:
      break;
  }
  return failure(Error::Step::start, s.errnum, "cannot start " + c.path);
}

int pidfdSendSignal(int pidfd, int sig) {
  // Linux 5.1.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// One bufferful a wake-up, so that a steady writer cannot hold off the
// child's end. On the heap: the calling thread's stack may be small.
constexpr std::size_t kReadBuffer = 16384;

// False once every writer has closed the pipe.
bool readSome(int fd, char* buf, Capture& capture) {
  const ssize_t n = ::read(fd, buf, kReadBuffer);
  if (n > 0) {
    capture.add({buf, static_cast<std::size_t>(n)});
    return true;
  }
  return n < 0 && errno == EINTR;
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
    const std::size_t want = std::min(kReadBuffer, static_cast<std::size_t>(left));
    const ssize_t n = ::read(fd, buf, want);
    if (n <= 0) {
      return;
    }
    capture.add({buf, static_cast<std::size_t>(n)});
    left -= static_cast<int>(n);
  }
}

// The sooner of two poll timeouts, -1 standing for none.
int sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

}  // namespace

std::variant<Child, Error> Child::start(const Command& c) {
  Streams s;
  if (auto e = openStreams(s)) {
    return std::move(*e);
  }
  SpawnPlan plan;
  plan.path = c.path.c_str();
  plan.argv = c.argv.data();
  plan.envp = c.env.data();
  plan.folder = c.folder.empty() ? nullptr : c.folder.c_str();
  plan.in = s.in.get();
  plan.out = s.out.get();
  plan.err = s.errWrite.get();
  plan.mask = maskBits(c.mask);
  const Spawned spawned = spawn(plan);
  if (spawned.failed != SpawnStage::none) {
    return startFailure(c, spawned);
  }
  // Only the child holds its end of the pipe now, so it closes with it.
  return Child(spawned.pid, Descriptor(spawned.pidfd), std::move(s.errRead));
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
// is the fallback where the kernel (before 5.1) or a sandbox refuses
// pidfd_send_signal.
void Child::send(int sig) const {
  if (pidfd_ && pidfdSendSignal(pidfd_.get(), sig) == 0) {
    return;
  }
  if (!pidfd_ || errno == ENOSYS || errno == EPERM) {
    static_cast<void>(::kill(pid_, sig));
  }
}

// A stopped child (SIGSTOP, SIGTSTP) acts on no signal until continued.
void Child::sendWithContinue(int sig) const {
  send(sig);
  send(SIGCONT);
}

bool Child::hasEnded() const {
  siginfo_t info{};
  return waitForChild(pid_, pidfd_.get(), WEXITED | WNOHANG | WNOWAIT, info) != 0 ||
         info.si_pid != 0;
}

// ECHILD means that someone else reaped the child: the host with
// waitpid(-1), or the kernel, if another copy of the library in this
// process set SIGCHLD back to ignored meanwhile.
std::variant<std::monostate, Ended, Error> Child::reapIfEnded(const std::string& name) {
  siginfo_t info{};
  if (const int err = waitForChild(pid_, pidfd_.get(), WEXITED | WNOHANG, info); err != 0) {
    pid_ = -1;
    if (err == ECHILD && childrenDiscarded()) {
      return failure(Error::Step::wait, err,
                     "cannot wait for " + name +
                         ": its status was discarded, since SIGCHLD is ignored in this process");
    }
    return failure(Error::Step::wait, err, "cannot wait for " + name);
  }
  if (info.si_pid == 0) {
    return std::monostate{};
  }
  pid_ = -1;
  if (info.si_code == CLD_EXITED) {
    return Ended{info.si_status, 0};
  }
  return Ended{0, info.si_status};
}

// One loop over all the call waits for reads best whole; split, its state
// (the stop's deadline, whether the pidfd can be polled) would be spread.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::variant<Ended, Error> Child::wait(const std::string& name, CallSignals& signals,
                                       StopRequest& stop, Capture& capture) {
  enum Watched : std::size_t { kChild, kStderr, kSignals, kStop, kWatched };
  // Without a pidfd that poll can watch (before Linux 5.3, or refused by a
  // sandbox), the child's state is looked at every few milliseconds.
  constexpr int kPollMs = 10;
  bool pollable = static_cast<bool>(pidfd_);
  bool stopping = false;
  bool killed = false;
  CallSignals::Clock::time_point killAt{};
  int errFd = err_.get();
  const std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  for (;;) {
    auto now = CallSignals::Clock::now();
    int timeout = sooner(pollable ? -1 : kPollMs, signals.timeoutMs(now));
    if (stopping && !killed) {
      timeout = sooner(timeout, msUntil(killAt, now));
    }
    pollfd watched[kWatched] = {
        {pollable ? pidfd_.get() : -1, POLLIN, 0},
        {errFd, POLLIN, 0},
        {signals.pollFd(now), POLLIN, 0},
        {stopping ? -1 : stop.fd(), POLLIN, 0},
    };
    if (::poll(watched, kWatched, timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(Error::Step::wait, errno, "cannot wait for " + name);
    }
    now = CallSignals::Clock::now();
    if (watched[kSignals].revents != 0 || signals.due(now)) {
      while (const int sig = signals.next(now)) {
        sendWithContinue(sig);
      }
    }
    bool reapNow = watched[kChild].revents != 0 || !pollable;
    if (watched[kStop].revents != 0) {
      // A stop that comes once the child has ended changes nothing of how
      // it ended.
      if (hasEnded()) {
        reapNow = true;
      } else {
        stopping = true;
        killAt = now + kStopGrace;
        sendWithContinue(SIGTERM);
      }
    }
    if (stopping && !killed && now >= killAt) {
      killed = true;
      sendWithContinue(SIGKILL);
    }
    if (watched[kStderr].revents != 0 && !readSome(errFd, buf.get(), capture)) {
      errFd = -1;  // poll skips a negative descriptor
    }
    if (reapNow) {
      auto reaped = reapIfEnded(name);
      if (auto* e = std::get_if<Error>(&reaped)) {
        return std::move(*e);
      }
      if (auto* ended = std::get_if<Ended>(&reaped)) {
        readRest(errFd, buf.get(), capture);
        ended->stopped = stopping;
        return *ended;
      }
      // Readable, yet the child runs: a pidfd poll cannot watch (Linux 5.2).
      pollable = false;
    }
  }
}

}  // namespace drevik
