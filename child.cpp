#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runner.h"

namespace drevik {

namespace {

// The start wires our descriptors onto 0, 1 and 2 with dup2; one of ours
// sitting on those slots (the host runs with a standard stream closed)
// could be overwritten before it is copied, so keep ours above 2.
Outcome keepAboveStandardStreams(Descriptor& fd, const char* what) {
  if (fd.get() > STDERR_FILENO) {
    return std::nullopt;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return failure(Error::Step::setup, errno, std::string("cannot move ") + what);
  }
  fd.reset(moved);
  return std::nullopt;
}

Outcome openNullDevice(int flags, Descriptor& fd) {
  fd.reset(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return failure(Error::Step::setup, errno, "cannot open /dev/null");
  }
  return keepAboveStandardStreams(fd, "/dev/null");
}

// Our end is read only when poll says it is readable, or as much as
// FIONREAD says it holds, so it can stay blocking, as the child's end must.
Outcome openErrorPipe(Descriptor& readEnd, Descriptor& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return failure(Error::Step::setup, errno, "cannot create a pipe for standard error");
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  if (auto e = keepAboveStandardStreams(readEnd, "the pipe for standard error")) {
    return e;
  }
  return keepAboveStandardStreams(writeEnd, "the pipe for standard error");
}

class SpawnActions {
 public:
  SpawnActions() : rc_(posix_spawn_file_actions_init(&actions_)) {}
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (rc_ == 0) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  [[nodiscard]] int init() const { return rc_; }
  int dup2(const Descriptor& fd, int target) {
    return posix_spawn_file_actions_adddup2(&actions_, fd.get(), target);
  }
  int chdir(const std::string& folder) {
    return posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
  }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int rc_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : rc_(posix_spawnattr_init(&attr_)) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (rc_ == 0) {
      posix_spawnattr_destroy(&attr_);
    }
  }
  [[nodiscard]] int init() const { return rc_; }
  int setSignals(const sigset_t& mask, const sigset_t& defaults) {
    int rc = posix_spawnattr_setsigmask(&attr_, &mask);
    if (rc == 0) {
      rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    }
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int rc_;
};

Outcome prepareActions(SpawnActions& actions, const Streams& s, const std::string& folder) {
  int rc = actions.init();
  if (rc == 0) {
    rc = actions.dup2(s.in, STDIN_FILENO);
  }
  if (rc == 0) {
    rc = actions.dup2(s.out, STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = actions.dup2(s.errWrite, STDERR_FILENO);
  }
  if (rc == 0 && !folder.empty()) {
    rc = actions.chdir(folder);
  }
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot prepare the child's standard streams");
  }
  return std::nullopt;
}

Outcome prepareAttributes(SpawnAttributes& attr, const sigset_t& mask,
                          const sigset_t& defaults) {
  int rc = attr.init();
  if (rc == 0) {
    rc = attr.setSignals(mask, defaults);
  }
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot prepare the child's signals");
  }
  return std::nullopt;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

Outcome openStreams(Streams& s) {
  if (auto e = openNullDevice(O_RDONLY, s.in)) {
    return e;
  }
  if (auto e = openNullDevice(O_WRONLY, s.out)) {
    return e;
  }
  return openErrorPipe(s.errRead, s.errWrite);
}

Outcome startChild(const Command& c, Streams& s, const sigset_t& mask,
                   const sigset_t& defaults, Child& child) {
  SpawnActions actions;
  if (auto e = prepareActions(actions, s, c.folder)) {
    return e;
  }
  SpawnAttributes attr;
  if (auto e = prepareAttributes(attr, mask, defaults)) {
    return e;
  }
  const int rc = ::posix_spawn(&child.pid, c.path.c_str(), actions.get(), attr.get(),
                               c.argv.data(), c.env.data());
  if (rc != 0) {
    return failure(Error::Step::start, rc, "cannot start " + c.path);
  }
  // Only the child holds these now, so its end of the pipe closes with it.
  s.in.reset();
  s.out.reset();
  s.errWrite.reset();
  // Without a pidfd (a kernel before 5.3, or a sandbox that refuses the
  // call) the child is watched by polling its state instead.
  child.pidfd.reset(pidfdOpen(child.pid));
  return std::nullopt;
}

namespace {

enum Watched : std::size_t { kChild, kStderr, kSignals, kWatched };

// Reads one bufferful; false once every writer has closed the pipe. One
// read per wake-up keeps a steady writer from holding off the child's end.
bool readSome(int fd, Capture& capture) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    capture.add({buf, static_cast<std::size_t>(n)});
    return true;
  }
  return n < 0 && errno == EINTR;
}

// Once the child has ended, only the bytes already in the pipe are its
// own (and its plug-ins', which it waited for); a descendant that still
// writes must not keep the call reading.
void readRest(int fd, Capture& capture) {
  int left = 0;
  if (::ioctl(fd, FIONREAD, &left) != 0) {
    return;
  }
  char buf[65536];
  while (left > 0) {
    const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(left));
    const ssize_t n = ::read(fd, buf, want);
    if (n <= 0) {
      return;
    }
    capture.add({buf, static_cast<std::size_t>(n)});
    left -= static_cast<int>(n);
  }
}

void forwardTaken(const Child& child, CallerSignals& signals) {
  while (const int sig = signals.take()) {
    // The child is not reaped yet, so neither its pidfd nor its pid can
    // name another process.
    if (child.pidfd) {
      static_cast<void>(pidfdSendSignal(child.pidfd.get(), sig));
    } else {
      static_cast<void>(::kill(child.pid, sig));
    }
  }
}

// Whether a child watched without a pidfd has ended; an error counts as
// ended, for the reaping to report.
bool hasEnded(const Child& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == child.pid;
}

Outcome reap(const Child& child, const std::string& name, Ended& ended) {
  const idtype_t type = child.pidfd ? P_PIDFD : P_PID;
  const auto id = static_cast<id_t>(child.pidfd ? child.pidfd.get() : child.pid);
  siginfo_t info{};
  while (::waitid(type, id, &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return failure(Error::Step::wait, errno, "cannot wait for " + name);
    }
  }
  if (info.si_code == CLD_EXITED) {
    ended = {info.si_status, 0};
  } else {
    ended = {0, info.si_status};
  }
  return std::nullopt;
}

// Handles what poll reported; true once the child has ended.
bool handleEvents(pollfd (&watched)[kWatched], const Child& child, CallerSignals& signals,
                  Capture& capture) {
  if (watched[kSignals].revents != 0) {
    forwardTaken(child, signals);
  }
  if (watched[kStderr].revents != 0 && !readSome(watched[kStderr].fd, capture)) {
    // Negative descriptors are skipped by poll.
    watched[kStderr].fd = -1;
  }
  return watched[kChild].revents != 0 || (!child.pidfd && hasEnded(child));
}

}  // namespace

Outcome awaitChild(Child& child, const std::string& name, Streams& s,
                   CallerSignals& signals, Capture& capture, Ended& ended) {
  pollfd watched[kWatched] = {
      {child.pidfd.get(), POLLIN, 0},
      {s.errRead.get(), POLLIN, 0},
      {signals.fd(), POLLIN, 0},
  };
  constexpr int kPollMs = 10;
  const int timeout = child.pidfd ? -1 : kPollMs;
  bool childEnded = false;
  while (!childEnded) {
    if (::poll(watched, kWatched, timeout) >= 0) {
      childEnded = handleEvents(watched, child, signals, capture);
    } else if (errno != EINTR) {
      return failure(Error::Step::wait, errno, "cannot wait for " + name);
    }
  }
  if (watched[kStderr].fd >= 0) {
    readRest(s.errRead.get(), capture);
  }
  return reap(child, name, ended);
}

}  // namespace drevik
