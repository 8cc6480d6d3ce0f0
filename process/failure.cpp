#include "process/failure.h"

#include <csignal>
#include <cstring>
#include <utility>

namespace drevik {

Error failure(Error::Step step, int errnum, std::string what, ErrnoText text) {
  Error e;
  e.step = step;
  e.errnum = errnum;
  e.description = std::move(what);
  if (errnum != 0 && text == ErrnoText::appended) {
    e.description += ": ";
    e.description += std::strerror(errnum);
  }
  return e;
}

namespace {

// glibc names no real-time signal; shells and kill(1) count them from
// SIGRTMIN, which glibc sets above the two it keeps for itself.
std::string realTimeName(int sig) {
  const int n = sig - SIGRTMIN;
  return n == 0 ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(n);
}

}  // namespace

std::string signalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) {
    return std::string("SIG") + abbrev;
  }
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return realTimeName(sig);
  }
  return "signal " + std::to_string(sig);
}

std::string describeSignal(int sig) {
  std::string text = "signal " + std::to_string(sig);
  const std::string name = signalName(sig);
  if (name != text) {
    text += " (" + name + ")";
  }
  return text;
}

}  // namespace drevik
