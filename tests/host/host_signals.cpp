// A host program of the tests, with what host_support.h shares.
// The termination signals and the host's own: a signal sent to the
// calling thread or to the process, handled, ignored or blocked.
//
//   host termination-handler SIG
//                            handler for SIG; SIG sent to the calling thread
//   host term-default        SIGTERM at its default; sent to the calling thread
//   host term-ignored        SIGTERM ignored; sent to the calling thread
//   host term-blocked        the calling thread blocks SIGTERM; sent to it
//   host sigint-process      SIGINT handled; sent to the process mid-call,
//                            after which the host ignores SIGINT
//   host term-process-only-caller
//                            SIGTERM handled and blocked in every thread but
//                            the caller's; sent to the process mid-call
//   host usr1-blocked-caller the calling thread blocks SIGUSR1, which is
//                            sent to it mid-call
//   host all-terminations    handlers for the four termination signals;
//                            SIGTERM, then all four, sent to the calling
//                            thread mid-call
//   host slow-signal-thread  SIGINT sent to the process mid-call, taken by a
//                            host thread that looks for it every 10 ms
//   host call-cpu            one call, and the calling thread's CPU time
//   host sigint-taken-meanwhile
//                            SIGINT sent to the process, taken by a host
//                            thread just as the call, its grace over, takes
//                            it (under restricted hold-sigtimedwait)
//   host stop-latency        SIGTERM handled; sent to the calling thread in
//                            each of 5 calls, the fastest end said
//   host handler-storm N     handlers for SIGUSR1 and SIGRTMAX, which another
//                            thread sends to the process group all the while,
//                            over N calls: none may run in the new process
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "host_support.h"

namespace host {
namespace {

// Runs the call on a worker thread and, once protoc runs, sends `sig` to
// that thread.
drevik::Outcome callWhileSending(int sig) {
  drevik::Outcome outcome;
  std::thread worker([&outcome] { outcome = drevik::GenerateProtos(); });
  awaitStart();
  ::pthread_kill(worker.native_handle(), sig);
  worker.join();
  return outcome;
}

// The call's outcome, how many times onTermination ran, and whether it ran once
// protoc had ended.
void sayHowTheSignalWent(const drevik::Outcome& o) {
  say("outcome", describe(o));
  say("handled", std::to_string(handled.load()));
  say("after-protoc", endedFirst ? "yes" : "no");
}

int terminationHandler(int sig) {
  setAction(sig, onTermination);
  const drevik::Outcome o = callWhileSending(sig);
  sayHowTheSignalWent(o);
  return 0;
}

int termDefault() {
  const drevik::Outcome o = callWhileSending(SIGTERM);
  say("returned", describe(o));
  return 0;
}

int termIgnored() {
  setAction(SIGTERM, SIG_IGN);
  const drevik::Outcome o = callWhileSending(SIGTERM);
  say("outcome", describe(o));
  return 0;
}

// The calling thread blocks SIGTERM: the signal waits for it, untaken.
int termBlocked() {
  drevik::Outcome o;
  bool pending = false;
  std::thread worker([&o, &pending] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    o = drevik::GenerateProtos();
    sigset_t now;
    sigpending(&now);
    pending = sigismember(&now, SIGTERM) == 1;
    int sig = 0;
    sigwait(&term, &sig);
  });
  awaitStart();
  ::pthread_kill(worker.native_handle(), SIGTERM);
  worker.join();
  say("outcome", describe(o));
  say("pending", pending ? "yes" : "no");
  // What protoc, which starts with SIGTERM blocked too, had pending at its
  // end: not the calling thread's SIGTERM.
  if (const char* path = std::getenv("FAKE_PROTOC_PENDING_MARK")) {
    char text[256] = {};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    say("protoc-pending", n > 0 ? text : "unread");
    if (fd >= 0) {
      ::close(fd);
    }
  }
  return 0;
}

// A SIGINT sent to the process while a worker waits is the host's: its
// handler runs on another thread at once, protoc never hears of it, and
// a disposition the host sets meanwhile stays.
int sigintProcess() {
  setAction(SIGINT, onTermination);
  drevik::Outcome o;
  calling = true;
  std::thread worker([&o] {
    o = drevik::GenerateProtos();
    calling = false;
  });
  awaitStart();
  ::kill(::getpid(), SIGINT);
  while (handled.load() == 0 && calling.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  setAction(SIGINT, SIG_IGN);
  worker.join();
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  say("outcome", describe(o));
  say("handled", std::to_string(handled.load()));
  say("during-call", duringCall ? "yes" : "no");
  say("disposition", now.sa_handler == SIG_IGN ? "ignored" : "changed");
  return 0;
}

// SIGTERM sent to the process while every thread but the caller's blocks
// it: only the calling thread could have taken it, so the call takes it,
// once the others have left it for a while, and passes it on.
int termProcessOnlyCaller() {
  setAction(SIGTERM, onTermination);
  drevik::Outcome o;
  std::thread worker([&o] { o = drevik::GenerateProtos(); });
  blockInThisThread(SIGTERM);
  awaitStart();
  ::kill(::getpid(), SIGTERM);
  worker.join();
  sayHowTheSignalWent(o);
  return 0;
}

// The host's own pid, for a handler to tell whether it runs elsewhere.
pid_t hostPid = 0;
std::atomic<int> ranInChild{0};

// A handler of the host's must never run in the new process, which
// shares the host's memory until its execve.
void onStorm(int /*sig*/) {
  if (static_cast<pid_t>(::syscall(SYS_getpid)) != hostPid) {
    ranInChild.fetch_add(1);
  }
}

int handlerStorm(int calls) {
  hostPid = ::getpid();
  setAction(SIGUSR1, onStorm, SA_RESTART);
  setAction(SIGRTMAX, onStorm, SA_RESTART);
  // One signal at a time: a pending SIGUSR1 reset to its default would
  // end the new process before a SIGRTMAX still handled could run.
  std::atomic<int> sending{SIGUSR1};
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) {
      ::kill(0, sending.load());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::map<std::string, int> outcomes;
  for (int i = 0; i < calls; ++i) {
    sending = i < calls / 2 ? SIGUSR1 : SIGRTMAX;
    ++outcomes[describe(drevik::GenerateProtos())];
  }
  stop = true;
  storm.join();
  say("in-child", std::to_string(ranInChild.load()));
  sayCounts(outcomes);
  return 0;
}

std::atomic<int> usr1Handled{0};
std::atomic<bool> usr1DuringCall{false};

void onUsr1(int /*sig*/) {
  usr1DuringCall = usr1DuringCall.load() || calling.load();
  ++usr1Handled;
}

// A signal the calling thread blocks stays blocked through the call.
int usr1BlockedCaller() {
  setAction(SIGUSR1, onUsr1);
  drevik::Outcome o;
  std::thread worker([&o] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    calling = true;
    o = drevik::GenerateProtos();
    calling = false;
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  });
  awaitStart();
  ::pthread_kill(worker.native_handle(), SIGUSR1);
  worker.join();
  say("outcome", describe(o));
  say("handled", std::to_string(usr1Handled.load()));
  say("during-call", usr1DuringCall ? "yes" : "no");
  return 0;
}

std::atomic<int> stopsHandled[65];

void onEachStop(int sig) { ++stopsHandled[sig]; }

// Each of the four taken is raised again once the call ends, once.
int allTerminations() {
  const int sigs[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  for (const int sig : sigs) {
    setAction(sig, onEachStop);
  }
  drevik::Outcome o;
  std::thread worker([&o] { o = drevik::GenerateProtos(); });
  awaitStart();
  // SIGTERM first and, once it has been taken, all four: SIGTERM is
  // raised again once all the same.
  ::pthread_kill(worker.native_handle(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const int sig : sigs) {
    ::pthread_kill(worker.native_handle(), sig);
  }
  worker.join();
  std::string handledEach;
  for (const int sig : sigs) {
    handledEach += (handledEach.empty() ? "" : ",") + std::to_string(stopsHandled[sig].load());
  }
  say("handled", handledEach);
  return 0;
}

long threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A SIGINT to the process that only a host thread which looks for it now
// and then takes: the call leaves it to that thread, and waits without
// spinning meanwhile.
int slowSignalThread() {
  drevik::Outcome o;
  long cpuMs = -1;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    const long before = threadCpuMs();
    o = drevik::GenerateProtos();
    cpuMs = threadCpuMs() - before;
    done = true;
  });
  const sigset_t interrupt = blockInThisThread(SIGINT);
  std::atomic<int> taken{0};
  std::thread looking([&] {
    const timespec none{0, 0};
    while (!done) {
      if (::sigtimedwait(&interrupt, nullptr, &none) == SIGINT) {
        ++taken;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  awaitStart();
  ::kill(::getpid(), SIGINT);
  worker.join();
  looking.join();
  say("outcome", describe(o));
  say("taken", std::to_string(taken.load()));
  say("cpu-ms", std::to_string(cpuMs));
  return 0;
}

// One call, how long it took and the time the calling thread spent on
// the CPU meanwhile; "hung" if it has not returned within 10 s.
int callCpu() {
  long cpuMs = -1;
  drevik::Outcome o;
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    const long before = threadCpuMs();
    o = drevik::GenerateProtos();
    cpuMs = threadCpuMs() - before;
    done = true;
  });
  while (!done) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      say("outcome", "hung");
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  say("outcome", describe(o));
  say("ms", std::to_string(msSince(start)));
  say("cpu-ms", std::to_string(cpuMs));
  return 0;
}

// SIGINT sent to the process while every thread but the caller's blocks
// it. Once the call's grace has run out it takes SIGINT itself; a host
// thread takes it first, in the instant between (through a signalfd,
// while the restricted wrapper holds the call's rt_sigtimedwait). The
// call must find nothing to take and go on, never wait for another.
int sigintTakenMeanwhile() {
  setAction(SIGINT, onTermination);
  const sigset_t interrupt = blockInThisThread(SIGINT);
  const int taker = ::signalfd(-1, &interrupt, SFD_CLOEXEC | SFD_NONBLOCK);
  drevik::Outcome o;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    o = drevik::GenerateProtos();
    done = true;
  });
  awaitStart();
  ::kill(::getpid(), SIGINT);
  const auto start = std::chrono::steady_clock::now();
  const auto late = [&start] {
    return std::chrono::steady_clock::now() - start > std::chrono::seconds(10);
  };
  while (!exists("sigtimedwait-held") && !late()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  signalfd_siginfo info{};
  const bool taken = ::read(taker, &info, sizeof info) == sizeof info;
  const int go = ::open("sigtimedwait-go", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(go);
  while (!done && !late()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  say("taken", taken ? "by the host" : "not by the host");
  if (!done) {
    say("outcome", "hung");
    std::_Exit(0);
  }
  caller.join();
  say("outcome", describe(o));
  return 0;
}

// The fastest of five ends of a call after a SIGTERM to its thread.
int stopLatency() {
  setAction(SIGTERM, onTermination);
  long fastest = 1L << 30;
  const char* mark = std::getenv("FAKE_PROTOC_START_MARK");
  for (int i = 0; i < 5; ++i) {
    ::unlink(mark);
    drevik::Outcome o;
    std::thread worker([&o] { o = drevik::GenerateProtos(); });
    awaitStart();
    const auto start = std::chrono::steady_clock::now();
    ::pthread_kill(worker.native_handle(), SIGTERM);
    worker.join();
    fastest = std::min(fastest, msSince(start));
    if (!o || o->signal != SIGTERM) {
      say("outcome", describe(o));
    }
  }
  say("fastest-ms", std::to_string(fastest));
  return 0;
}

}  // namespace

Modes modes() {
  return {
      {"termination-handler", [](const Args& a) { return terminationHandler(a.number()); }},
      {"term-default", noArgs(termDefault)},
      {"term-ignored", noArgs(termIgnored)},
      {"term-blocked", noArgs(termBlocked)},
      {"sigint-process", noArgs(sigintProcess)},
      {"term-process-only-caller", noArgs(termProcessOnlyCaller)},
      {"usr1-blocked-caller", noArgs(usr1BlockedCaller)},
      {"all-terminations", noArgs(allTerminations)},
      {"slow-signal-thread", noArgs(slowSignalThread)},
      {"call-cpu", noArgs(callCpu)},
      {"sigint-taken-meanwhile", noArgs(sigintTakenMeanwhile)},
      {"stop-latency", noArgs(stopLatency)},
      {"handler-storm", [](const Args& a) { return handlerStorm(a.number()); }},
  };
}

}  // namespace host
