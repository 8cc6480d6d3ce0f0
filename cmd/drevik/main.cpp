// drevik: regenerate Go code from "service.proto" in the current directory.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "drevik.h"

namespace {

constexpr int kToolFailure = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// Writes all of [data, data+size) to fd; gives up quietly on an error, as
// there is nowhere left to report it.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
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

void replay(const drevik::Descriptor& from) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    writeAll(STDERR_FILENO, buf, static_cast<std::size_t>(n));
  }
}

void say(const std::string& line) {
  const std::string text = "drevik: " + line + "\n";
  writeAll(STDERR_FILENO, text.data(), text.size());
}

int exitStatus(const drevik::Error& err) {
  switch (err.step) {
    case drevik::Error::Step::lookup:
      return kNotFound;
    case drevik::Error::Step::start:
      return err.errnum == ENOENT ? kNotFound : kCannotRun;
    case drevik::Error::Step::exit:
      return err.signal != 0 ? 128 + err.signal : err.status;
    case drevik::Error::Step::setup:
    case drevik::Error::Step::wait:
      break;
  }
  return kToolFailure;
}

// A shell running drevik in a loop stops on Ctrl-C only if drevik, too,
// ends by SIGINT rather than by exiting 130.
void endBySigint() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 ||
      current.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGINT);
  if (::sigaction(SIGINT, &dfl, nullptr) == 0 &&
      pthread_sigmask(SIG_UNBLOCK, &only, nullptr) == 0) {
    static_cast<void>(::raise(SIGINT));
  }
}

}  // namespace

int main() {
  const drevik::Outcome err = drevik::GenerateProtos();
  if (!err) {
    return 0;
  }
  if (err->diagnostics) {
    replay(err->diagnostics);
  }
  say(err->description);
  if (err->step == drevik::Error::Step::exit && err->signal == SIGINT) {
    endBySigint();
  }
  return exitStatus(*err);
}
