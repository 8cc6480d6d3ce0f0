// drevik: regenerate Go code from "service.proto" in the current directory.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>

#include "drevik.h"

namespace {

constexpr int kToolFailure = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// The library raises a SIGTERM or SIGHUP it passed on to protoc again once
// protoc has ended; it is noted here, so that protoc's end is reported
// before drevik ends by it.
volatile std::sig_atomic_t stopSignal = 0;

void noteStop(int sig) { stopSignal = sig; }

void catchStopSignals() {
  struct sigaction note {};
  note.sa_handler = noteStop;
  sigemptyset(&note.sa_mask);
  for (const int sig : {SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // Started under nohup or the like: it stays ignored, for protoc too.
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      static_cast<void>(::sigaction(sig, &note, nullptr));
    }
  }
}

// Writes all of `text` to standard error; gives up quietly on an error, as
// there is nowhere left to report it.
void writeAll(const std::string& text) {
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void report(const drevik::Error& err) {
  std::string text = err.diagnostics;
  if (!text.empty() && text.back() != '\n') {
    text += '\n';
  }
  text += "drevik: " + err.description + "\n";
  // A reader that went away must not turn protoc's status into SIGPIPE's.
  static_cast<void>(::signal(SIGPIPE, SIG_IGN));
  writeAll(text);
}

int exitStatus(const drevik::Error& err) {
  switch (err.step) {
    case drevik::Error::Step::lookup:
      return kNotFound;
    case drevik::Error::Step::start:
      return kCannotRun;
    case drevik::Error::Step::exit:
      return err.signal != 0 ? 128 + err.signal : err.status;
    case drevik::Error::Step::setup:
    case drevik::Error::Step::wait:
      break;
  }
  return kToolFailure;
}

// A shell running drevik in a loop stops on Ctrl-C, or a service manager
// sees its stop obeyed, only if drevik ends by the signal itself rather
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
  if (::sigaction(sig, &dfl, nullptr) == 0 && pthread_sigmask(SIG_UNBLOCK, &only, nullptr) == 0) {
    static_cast<void>(::raise(sig));
  }
}

}  // namespace

int main() {
  catchStopSignals();
  const drevik::Outcome err = drevik::GenerateProtos();
  if (err) {
    report(*err);
  }
  if (stopSignal != 0) {
    endBy(stopSignal);
  }
  if (!err) {
    return 0;
  }
  if (err->step == drevik::Error::Step::exit && err->signal == SIGINT) {
    endBy(SIGINT);
  }
  return exitStatus(*err);
}
