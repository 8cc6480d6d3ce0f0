// What every host program shares: its main, which runs the mode named
// first, and the helpers of host_support.h.
#include "host_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer needs /proc, which a test may hide, and with it
// ASAN_OPTIONS, which the runtime reads from /proc/self/environ.
extern "C" const char* __asan_default_options() {
  return ::access("/proc/self/environ", R_OK) == 0 ? "" : "detect_leaks=0";
}
#endif

namespace host {

std::string describe(const drevik::Outcome& o) {
  // An Outcome that tests true holds a failure, so an empty one is success. A protoc ended by
  // SIGTERM reads, for example, "exit status 0 signal 15".
  if (!o) {
    return "ok";
  }
  return std::string(drevik::stepName(o->step)) + " status " + std::to_string(o->status) +
         " signal " + std::to_string(o->signal);
}

void say(const std::string& key, const std::string& value) {
  std::printf("%s %s\n", key.c_str(), value.c_str());
  // Flushed per line, since a signal may end the host before stdio would, and a forked child would
  // inherit whatever is still buffered.
  std::fflush(stdout);
}

// A null path, as getenv gives for an unset variable, counts as absent.
bool exists(const char* path) { return path != nullptr && ::access(path, F_OK) == 0; }

pid_t protocPid(const std::string& folder) {
  const int fd = ::open((folder + "/record").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::string text(1 << 20, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // The record is parsed as NUL-separated fields. Asking for a NUL on both sides matches "pid"
  // only as a whole field: with the leading NUL at 10, the digits start at 10 + 1 + 4 = 15, and
  // atoi ends at the next NUL.
  const std::string key = std::string("pid") + '\0';
  const std::size_t at = text.find(std::string(1, '\0') + key);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 1 + key.size());
}

void awaitStopped(pid_t pid) {
  for (int waited = 0; waited < 10000; waited += 2) {
    // Zeroed each round, because with WNOHANG waitid also returns 0 when there is nothing to
    // report; only si_pid tells the two apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "host: protoc %d did not stop itself within 10 s\n", static_cast<int>(pid));
  // Ends the process without static destructors or atexit handlers, which could otherwise run
  // under a thread still inside a call.
  std::_Exit(3);
}

void awaitStart() {
  constexpr auto kLimit = std::chrono::seconds(10);
  const char* mark = std::getenv("FAKE_PROTOC_START_MARK");
  const auto start = std::chrono::steady_clock::now();
  while (!exists(mark)) {
    if (std::chrono::steady_clock::now() - start > kLimit) {
      std::fprintf(stderr, "host: protoc did not start within 10 s: no %s\n",
                   mark != nullptr ? mark : "FAKE_PROTOC_START_MARK");
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A protoc that stops itself does so just after its mark: a signal sent
  // before then, and the SIGCONT after it, would find it running, and it
  // would stop for good once it got there.
  if (std::getenv("FAKE_PROTOC_STOP_SELF") != nullptr) {
    awaitStopped(protocPid());
  }
}

// `handler` may also be SIG_IGN or SIG_DFL. With `flags` 0 there is no SA_RESTART, so a handler
// that runs interrupts a blocking call with EINTR.
void setAction(int sig, void (*handler)(int), int flags) {
  struct sigaction a {};
  a.sa_handler = handler;
  a.sa_flags = flags;
  sigemptyset(&a.sa_mask);
  ::sigaction(sig, &a, nullptr);
}

sigset_t blockInThisThread(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Threads started earlier keep their own mask and later ones inherit this one, so where a caller
  // blocks relative to starting its worker decides who can take the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void setInfoAction(int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction a {};
  a.sa_sigaction = handler;
  a.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&a.sa_mask);
  ::sigaction(sig, &a, nullptr);
}

std::string protocState(pid_t pid) {
  if (pid <= 0) {
    return "unknown";
  }
  siginfo_t info{};
  // WNOWAIT leaves a zombie for its rightful reaper. ECHILD means there is no such child to wait
  // for any more, whoever reaped it.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD ? "reaped" : std::strerror(errno);
  }
  return info.si_pid == pid ? "zombie" : "running";
}

long msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

namespace {

// What SIGCHLD told of each child that ended, as the kernel sent it.
struct Heard {
  // Zero until the handler has filled the slot. It is stored last, so a reader that finds its pid
  // here also finds the matching code and status.
  std::atomic<pid_t> pid{0};
  std::atomic<int> code{0};
  std::atomic<int> status{0};
};
constexpr int kHeardMax = 4096;
Heard heard[kHeardMax];
std::atomic<int> heardCount{0};

void onChildHeard(int /*sig*/, siginfo_t* info, void* /*context*/) {
  // Claims a slot of its own for each run, even when handlers run in several threads at once. The
  // count goes on past kHeardMax, which is why readers clamp it.
  const int i = heardCount.fetch_add(1);
  if (i < kHeardMax) {
    heard[i].code = info->si_code;
    heard[i].status = info->si_status;
    heard[i].pid = info->si_pid;
  }
}

}  // namespace

void hearChildren() { setInfoAction(SIGCHLD, onChildHeard, SA_RESTART); }

// Pending SIGCHLDs merge, so children ending close together may be told of by a single signal.
int timesHeard(pid_t pid) {
  int n = 0;
  for (int i = 0; i < std::min(heardCount.load(), kHeardMax); ++i) {
    n += heard[i].pid == pid ? 1 : 0;
  }
  return n;
}

std::string howChildEnded(pid_t pid) {
  // Allows about 1 s (200 times 5 ms) for the signal, which may be handled after the child was
  // seen to end.
  for (int wait = 0; wait < 200 && timesHeard(pid) == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < std::min(heardCount.load(), kHeardMax); ++i) {
    if (heard[i].pid == pid) {
      const int code = heard[i].code;
      const char* how = code == CLD_EXITED   ? "exited"
                        : code == CLD_KILLED ? "killed"
                        : code == CLD_DUMPED ? "dumped"
                                             : "other";
      return std::string(how) + " " + std::to_string(heard[i].status);
    }
  }
  return "unheard";
}

std::atomic<int> handled{0};
std::atomic<bool> endedFirst{false};
std::atomic<bool> calling{false};
std::atomic<bool> duringCall{false};

void onTermination(int /*sig*/) {
  // FAKE_PROTOC_END_MARK is created by protoc just before it ends.
  endedFirst = exists(std::getenv("FAKE_PROTOC_END_MARK"));
  duringCall = calling.load();
  // Counted last, so whoever sees the new count also sees the two notes of that run; a later run
  // overwrites them.
  ++handled;
}

void sayCounts(const std::map<std::string, int>& outcomes) {
  std::string line;
  for (const auto& [what, n] : outcomes) {
    line += (line.empty() ? "" : "; ") + what + ": " + std::to_string(n);
  }
  say("outcomes", line);
}

bool allGone(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(),
                     [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

}  // namespace host

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The clamp keeps the range valid without a mode: argc 1 gives no arguments, while "host
  // late-stop 300" gives just "300".
  const host::Args args{std::vector<std::string>(argv + std::min(argc, 2), argv + argc)};
  const host::Modes modes = host::modes();
  const auto found = modes.find(mode);
  if (found == modes.end()) {
    std::fprintf(stderr, "host: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return found->second(args);
}
