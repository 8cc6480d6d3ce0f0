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

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void addShown(std::string& shown, char c) {
  switch (c) {
    case '\t':
      shown += "\\t";
      return;
    case '\n':
      shown += "\\n";
      return;
    case '\r':
      shown += "\\r";
      return;
    default:
      break;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  shown += "\\x";
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0xf];
}

}  // namespace

std::string visible(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (isControl(c)) {
      addShown(shown, c);
    } else {
      shown += c;
    }
  }
  return shown;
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
