// A host program of the tests, with what host_support.h shares.
// The calling thread: cancelled, out of memory, on a small stack. Its
// operator new fails where the oom modes say.
//
//   host cancel              the calling thread cancelled mid-call
//   host stop-while-cancelled
//                            a stop requested mid-call by a thread with a
//                            cancel pending for it
//   host cancel-anywhere N default|ignored [disabled]
//                            N rounds of a thread making calls, cancelled at
//                            a random moment; SIGCHLD at its default or
//                            ignored; with "disabled", the thread makes its
//                            calls with cancellation disabled, and enables
//                            it only after two calls made with the cancel
//                            pending
//   host cancel-interrupted  as cancel, with SIGUSR1 (no SA_RESTART) sent to
//                            the calling thread while it unwinds; 5 rounds
//   host oom                 each allocation of the call in turn fails
//   host oom-interrupted     the same for a call that runs out of memory
//                            while protoc runs; 3 rounds
//   host small-stack KIB     the call on a thread whose whole stack is KIB KiB
#include <bits/functexcept.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

namespace {

// Set by the oom mode: the allocation of that number, counted on the
// thread that set it, fails.
thread_local long failAt = 0;
thread_local long allocations = 0;

}  // namespace

// Set by the oom-interrupted mode: every allocation on that thread fails.
std::atomic<pid_t> failOnThread{0};

// None of these is inlined: GCC 12, seeing a block from malloc handed
// to operator delete, or one from operator new handed to free, takes the
// pair for a mismatch and warns.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (failAt > 0 && ++allocations == failAt) {
    std::__throw_bad_alloc();
  }
  if (const pid_t failing = failOnThread.load(); failing != 0 && failing == ::gettid()) {
    std::__throw_bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  std::__throw_bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace host {
namespace {

void* callThenSay(void* /*unused*/) {
  const drevik::Outcome o = drevik::GenerateProtos();
  say("returned", describe(o));
  return nullptr;
}

int cancel() {
  hearChildren();
  pthread_t worker;
  if (pthread_create(&worker, nullptr, callThenSay, nullptr) != 0) {
    return 2;
  }
  awaitStart();
  const pid_t pid = protocPid();
  const auto start = std::chrono::steady_clock::now();
  pthread_cancel(worker);
  void* result = nullptr;
  pthread_join(worker, &result);
  say("cancelled", result == PTHREAD_CANCELED ? "yes" : "no");
  say("ms", std::to_string(msSince(start)));
  say("protoc", protocState(pid));
  say("protoc-ended", howChildEnded(pid));
  return 0;
}

// The stop's callback runs in the thread that requests the stop, here
// one with a cancel pending: the request must return, and the thread be
// cancelled at its own next cancellation point.
int stopWhileCancelled() {
  std::stop_source source;
  drevik::Outcome o;
  std::thread worker([&o, &source] { o = drevik::GenerateProtos(".", source.get_token()); });
  awaitStart();
  struct Requester {
    std::stop_source* source;
    bool returned = false;
  } r{&source};
  pthread_t requester;
  const auto requestStop = [](void* raw) -> void* {
    auto* req = static_cast<Requester*>(raw);
    pthread_cancel(pthread_self());
    req->source->request_stop();
    req->returned = true;
    pthread_testcancel();
    return nullptr;
  };
  if (pthread_create(&requester, nullptr, requestStop, &r) != 0) {
    return 2;
  }
  void* result = nullptr;
  pthread_join(requester, &result);
  worker.join();
  say("request-returned", r.returned ? "yes" : "no");
  say("requester", result == PTHREAD_CANCELED ? "cancelled" : "not cancelled");
  say("outcome", describe(o));
  return 0;
}

// Each allocation the call makes fails in turn, the first, then the
// second, and so on, until one call makes them all. Each must end in an
// outcome, leave no child and no descriptor behind.
int oom() {
  const int fdsBefore = openDescriptors();
  int enomem = 0;
  int other = 0;
  long n = 1;
  std::string last;
  for (;; ++n) {
    allocations = 0;
    failAt = n;
    const drevik::Outcome o = drevik::GenerateProtos();
    failAt = 0;
    const bool failed = allocations >= n;
    if (!failed) {
      last = describe(o);
      break;
    }
    if (o && o->step == drevik::Error::Step::setup && o->errnum == ENOMEM) {
      ++enomem;
    } else {
      ++other;
      say("unexpected", std::to_string(n) + " " + describe(o));
    }
  }
  siginfo_t info{};
  const bool noChild = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 && errno == ECHILD;
  say("allocations", std::to_string(n - 1));
  say("enomem", std::to_string(enomem));
  say("other", std::to_string(other));
  say("last", last);
  say("children", noChild ? "none" : "left");
  say("descriptors", openDescriptors() == fdsBefore ? "same" : "leaked");
  return 0;
}

void* callOnSmallStack(void* out) {
  *static_cast<drevik::Outcome*>(out) = drevik::GenerateProtos();
  return nullptr;
}

// The call on a thread whose whole stack is `kib` KiB, of which it says
// how much the thread touched (the thread's own descriptor and TLS, which
// glibc keeps at the top, among it).
int smallStack(int kib) {
  const std::size_t size = static_cast<std::size_t>(kib) * 1024;
  std::vector<unsigned char> stack(size + 64, 0xa5);
  auto* base = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<std::uintptr_t>(stack.data()) + 63) & ~std::uintptr_t{63});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstack(&attr, base, size) != 0) {
    say("stack", "refused");
    return 2;
  }
  drevik::Outcome o;
  pthread_t worker;
  if (pthread_create(&worker, &attr, callOnSmallStack, &o) != 0) {
    return 2;
  }
  pthread_join(worker, nullptr);
  pthread_attr_destroy(&attr);
  std::size_t untouched = 0;
  while (untouched < size && base[untouched] == 0xa5) {
    ++untouched;
  }
  say("outcome", describe(o));
  say("stack-used", std::to_string(size - untouched));
  say("hint", o && !o->hint.empty() ? "given" : "none");
  say("diagnostics", o ? std::to_string(o->diagnostics.size()) : "0");
  return 0;
}

// What a thread that makes calls until it is cancelled saw of itself.
struct CancelledCaller {
  bool disabled = false;  // the calls made with cancellation disabled
  std::atomic<bool> cancelSent{false};
  bool inCall = false;
  sigset_t maskBefore{};
  sigset_t maskAtCleanup{};
  bool cleanedUp = false;
  bool cancelledInCall = false;
  long calls = 0;
  long failed = 0;
  long cancelStateWrong = 0;
};

// Runs as the cancellation's unwinding leaves the library behind.
void noteMaskAtCleanup(void* raw) {
  auto* c = static_cast<CancelledCaller*>(raw);
  pthread_sigmask(SIG_SETMASK, nullptr, &c->maskAtCleanup);
  c->cleanedUp = true;
  c->cancelledInCall = c->inCall;
}

// One call, and whether the cancel state and type are still the ones
// the thread made it with, deferred and `state`.
void callOnce(CancelledCaller& c, int state) {
  c.inCall = true;
  const drevik::Outcome o = drevik::GenerateProtos();
  c.inCall = false;
  ++c.calls;
  c.failed += o ? 1 : 0;
  int stateNow = 0;
  int typeNow = 0;
  pthread_setcancelstate(state, &stateNow);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &typeNow);
  c.cancelStateWrong += stateNow == state && typeNow == PTHREAD_CANCEL_DEFERRED ? 0 : 1;
}

void* callUntilCancelled(void* raw) {
  auto* c = static_cast<CancelledCaller*>(raw);
  const int state = c->disabled ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(state, nullptr);
  pthread_sigmask(SIG_SETMASK, nullptr, &c->maskBefore);
  pthread_cleanup_push(noteMaskAtCleanup, c);
  for (int i = 0; i < 100000 && !(c->disabled && c->cancelSent); ++i) {
    callOnce(*c, state);
  }
  if (c->disabled) {
    // The cancel is pending: neither call may act on it.
    callOnce(*c, state);
    callOnce(*c, state);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
  }
  pthread_cleanup_pop(0);
  return nullptr;
}

bool sameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) {
      return false;
    }
  }
  return true;
}

// glibc's SA_RESTORER, which says nothing of who set an action.
constexpr int kRestorer = 0x04000000;

bool sameAction(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && (a.sa_flags | kRestorer) == (b.sa_flags | kRestorer);
}

// Whether this process has no child at all, running or ended, whatever
// signal it was cloned to send at its end.
bool noChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
}

// `rounds` times: a thread makes calls one after another, protoc ending
// at once, and is cancelled after a random while, anywhere in a call or
// between two. The host must live on, with no child, no descriptor and
// no signal disposition or mask changed; with "ignored", SIGCHLD is.
int cancelAnywhere(int rounds, const std::vector<std::string>& rest) {
  if (rest.size() > 1 && rest[1] == "ignored") {
    setAction(SIGCHLD, SIG_IGN);
  }
  const bool disabled = rest.size() > 2 && rest[2] == "disabled";
  struct sigaction chldBefore {};
  ::sigaction(SIGCHLD, nullptr, &chldBefore);
  sigset_t mainMask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mainMask);
  const int fdsBefore = openDescriptors();
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  say("seed", std::to_string(seed));
  std::mt19937 random(seed);
  // Up to two calls' time, so that cancellation lands anywhere in them.
  const auto start = std::chrono::steady_clock::now();
  if (drevik::GenerateProtos()) {
    return 2;
  }
  const auto callUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  std::uniform_int_distribution<long> delayUs(0, 2 * callUs);
  int cancelled = 0;
  int masks = 0;
  int children = 0;
  int descriptors = 0;
  int dispositions = 0;
  long calls = 0;
  long failed = 0;
  long states = 0;
  int inCall = 0;
  for (int round = 0; round < rounds; ++round) {
    CancelledCaller c;
    c.disabled = disabled;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, callUntilCancelled, &c) != 0) {
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    pthread_cancel(worker);
    c.cancelSent = true;
    void* result = nullptr;
    pthread_join(worker, &result);
    cancelled += result == PTHREAD_CANCELED ? 1 : 0;
    inCall += disabled && c.cancelledInCall ? 1 : 0;
    masks += c.cleanedUp && !sameMask(c.maskBefore, c.maskAtCleanup) ? 1 : 0;
    calls += c.calls;
    failed += c.failed;
    states += c.cancelStateWrong;
    if (!noChildren()) {
      ++children;
      while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
      }
    }
    descriptors += openDescriptors() != fdsBefore ? 1 : 0;
    struct sigaction chldNow {};
    ::sigaction(SIGCHLD, nullptr, &chldNow);
    dispositions += sameAction(chldBefore, chldNow) ? 0 : 1;
  }
  sigset_t mainNow;
  pthread_sigmask(SIG_SETMASK, nullptr, &mainNow);
  say("rounds", std::to_string(rounds));
  say("cancelled", std::to_string(cancelled));
  say("calls", std::to_string(calls));
  say("failed", std::to_string(failed));
  say("cancel-state-changed", std::to_string(states));
  say("cancelled-in-call", std::to_string(inCall));
  say("masks-changed", std::to_string(masks));
  say("children-left", std::to_string(children));
  say("descriptors-changed", std::to_string(descriptors));
  say("sigchld-changed", std::to_string(dispositions));
  say("main-mask", sameMask(mainMask, mainNow) ? "same" : "changed");
  return 0;
}

void onUsr1Interrupt(int /*sig*/) {}

// While the cancelled call kills protoc and waits for its end, which a
// protoc holding much memory makes slow, signals interrupt that wait; five
// rounds of it, and how protoc stands after each.
int cancelInterrupted() {
  hearChildren();
  setAction(SIGUSR1, onUsr1Interrupt);
  std::map<std::string, int> states;
  for (int round = 0; round < 5; ++round) {
    ::unlink(std::getenv("FAKE_PROTOC_START_MARK"));
    pthread_t worker;
    if (pthread_create(&worker, nullptr, callThenSay, nullptr) != 0) {
      return 2;
    }
    awaitStart();
    const pid_t pid = protocPid();
    std::atomic<bool> joined{false};
    std::thread interrupting([&] {
      while (!joined) {
        ::pthread_kill(worker, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    pthread_cancel(worker);
    void* result = nullptr;
    pthread_join(worker, &result);
    joined = true;
    interrupting.join();
    ++states[std::string(result == PTHREAD_CANCELED ? "cancelled" : "returned") + " protoc " +
             protocState(pid)];
  }
  sayCounts(states);
  return 0;
}

// The call runs out of memory while protoc runs, and is unwound: it
// kills protoc, slow to end as it holds much memory, and waits for its
// end through the signals that interrupt that wait. Three rounds.
int oomInterrupted() {
  setAction(SIGUSR1, onUsr1Interrupt);
  std::map<std::string, int> states;
  for (int round = 0; round < 3; ++round) {
    ::unlink(std::getenv("FAKE_PROTOC_START_MARK"));
    drevik::Outcome o;
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
      tid = ::gettid();
      o = drevik::GenerateProtos();
      failOnThread = 0;
    });
    awaitStart();
    const pid_t pid = protocPid();
    failOnThread = tid.load();
    std::atomic<bool> joined{false};
    const pthread_t handle = worker.native_handle();
    std::thread interrupting([&] {
      while (!joined) {
        ::pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    worker.join();
    joined = true;
    interrupting.join();
    ++states[describe(o) + " protoc " + protocState(pid)];
  }
  sayCounts(states);
  return 0;
}

}  // namespace

Modes modes() {
  return {
      {"cancel", noArgs(cancel)},
      {"stop-while-cancelled", noArgs(stopWhileCancelled)},
      {"cancel-anywhere", [](const Args& a) { return cancelAnywhere(a.number(), a.rest); }},
      {"cancel-interrupted", noArgs(cancelInterrupted)},
      {"oom", noArgs(oom)},
      {"oom-interrupted", noArgs(oomInterrupted)},
      {"small-stack", [](const Args& a) { return smallStack(a.number()); }},
  };
}

}  // namespace host
