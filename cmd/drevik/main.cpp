// drevik: regenerate Go code from "service.proto" in the current directory.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "cmd.h"
#include "drevik.h"
#include "process/call_signals.h"

namespace {

// The statuses of drevik's own, as a shell's for a command it ran; any
// other is protoc's own exit status.
constexpr int kToolFailure = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;
// protoc ended by signal S: kEndedBySignal + S.
constexpr int kEndedBySignal = 128;

// Blocked before anything else, so that one sent at any moment waits
// for the library, which passes it on to protoc, or starts no protoc when
// it came first, and then leaves it pending for endBy. Those drevik was
// started with blocked are not drevik's: they stay blocked, for protoc too.
sigset_t blockTerminationSignals() {
  sigset_t endings = drevik::terminationSignalSet();
  sigset_t before;
  sigemptyset(&before);
  if (sigprocmask(SIG_BLOCK, &endings, &before) != 0) {
    sigemptyset(&endings);
    return endings;
  }
  for (const int sig : drevik::kTerminationSignals) {
    if (sigismember(&before, sig) == 1) {
      sigdelset(&endings, sig);
    }
  }
  return endings;
}

// The first of `blockedForCall` pending, or 0.
int pendingTermination(const sigset_t& blockedForCall) {
  sigset_t pending;
  if (sigpending(&pending) != 0) {
    return 0;
  }
  for (const int sig : drevik::kTerminationSignals) {
    struct sigaction now {};
    if (sigismember(&blockedForCall, sig) == 1 && sigismember(&pending, sig) == 1 &&
        ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
      return sig;
    }
  }
  return 0;
}

// Takes each of `blockedForCall` that is pending, so that one more sent
// while the report is written is not merged into it but ends drevik;
// gives the first of them, as pendingTermination does, or 0.
int takePendingTermination(const sigset_t& blockedForCall) {
  const int first = pendingTermination(blockedForCall);
  const timespec now{};
  while (first != 0 && ::sigtimedwait(&blockedForCall, nullptr, &now) > 0) {
  }
  return first;
}

// Once protoc has ended, a termination signal ends drevik at once by its
// default action, as it would have ended protoc: the report may wait for
// good on a reader that reads only after drevik's exit.
void obeyTerminationSignals(const sigset_t& blockedForCall) {
  static_cast<void>(sigprocmask(SIG_UNBLOCK, &blockedForCall, nullptr));
}

// Waits for standard error, left non-blocking by whoever opened it, to
// take more; false once it never will.
bool awaitWritable() {
  pollfd stream{STDERR_FILENO, POLLOUT, 0};
  int n = 0;
  while ((n = ::poll(&stream, 1, -1)) < 0 && errno == EINTR) {
  }
  return n > 0 && (stream.revents & POLLOUT) != 0;
}

// Writes all of `text` to standard error, each write on from where the
// last stopped; gives up quietly on an error, as there is nowhere left to
// report it.
void writeAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && (errno != EAGAIN || !awaitWritable()))) {
      return;
    }
  }
}

// The command's report of `err` on standard error.
void report(const drevik::Error& err) {
  // A reader that went away must not turn protoc's status into SIGPIPE's.
  static_cast<void>(::signal(SIGPIPE, SIG_IGN));
  writeAll(drevik::commandReport(err));
}

// No process, no memory or no descriptor to spare is drevik's own
// failure, not protoc's.
bool outOfResources(int errnum) {
  return errnum == EAGAIN || errnum == ENOMEM || errnum == EMFILE || errnum == ENFILE;
}

int exitStatus(const drevik::Error& err) {
  switch (err.step) {
    case drevik::Error::Step::lookup:
      return kNotFound;
    case drevik::Error::Step::start:
      return outOfResources(err.errnum) ? kToolFailure : kCannotRun;
    case drevik::Error::Step::exit:
      return err.signal != 0 ? kEndedBySignal + err.signal : err.status;
    case drevik::Error::Step::setup:
    case drevik::Error::Step::wait:
    case drevik::Error::Step::stopped:
      break;
  }
  return kToolFailure;
}

// A shell running drevik in a loop stops on Ctrl-C, or a service manager
// sees its SIGTERM obeyed, only if drevik ends by the signal itself rather
// than by exiting 128+S.
void endBy(int sig) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  if (::sigaction(sig, &dfl, nullptr) == 0) {
    // A pending one is delivered as soon as it is unblocked.
    static_cast<void>(::raise(sig));
    static_cast<void>(sigprocmask(SIG_UNBLOCK, &only, nullptr));
  }
}

}  // namespace

int main() {
  drevik::RunOptions options;
  options.blockedForCall = blockTerminationSignals();
  const sigset_t blockedForCall = options.blockedForCall;
  const drevik::Outcome err = drevik::runProtoc(std::move(options));
  // The whole job done, and nothing written or left to write: the static
  // destructors and exit handlers a return would run have nothing to do.
  if (!err && pendingTermination(blockedForCall) == 0) {
    _exit(0);
  }
  const int pending = takePendingTermination(blockedForCall);
  obeyTerminationSignals(blockedForCall);
  if (err) {
    report(*err);
  }
  if (pending != 0) {
    endBy(pending);
  }
  if (!err) {
    return 0;
  }
  if (err->step == drevik::Error::Step::exit && err->signal == SIGINT) {
    endBy(SIGINT);
  }
  return exitStatus(*err);
}
