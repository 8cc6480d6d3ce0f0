// A host program that links the library the way a service would: it calls
// GenerateProtos from worker threads while it has signal handlers,
// descriptors and children of its own. It is built without exceptions,
// as some services are. Each mode prints "key value" lines for the test
// to check; a mode in which the host is meant to end by a signal prints
// "returned" only if it did not.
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
//   host stop-then-int-process
//                            a stop requested mid-call, then SIGINT, handled
//                            and blocked in every thread but the caller's,
//                            sent to the process
//   host chld-handler        SIGCHLD handler, which only the calling thread
//                            can run, and a child of its own
//   host chld-ignored [inherited] A B
//                            SIGCHLD ignored (with "inherited", as the host
//                            was started with it); calls in folders A and B
//                            at once, and two children of its own meanwhile
//   host chld-count N        N calls one after another, each protoc's
//                            SIGCHLDs counted
//   host reaps-all           the host reaps any child with waitpid(-1) while
//                            a SIGUSR1 handler holds the calling thread
//   host pid-reuse N         N calls; a SIGCHLD handler on the calling thread
//                            reaps protoc and starts a worker with its pid
//                            (in a pid namespace of the test's)
//   host reused-then-term    protoc reaped by the host while a handler holds
//                            the calling thread, its pid given to a worker,
//                            then SIGTERM sent to the calling thread (in a
//                            pid namespace of the test's)
//   host fork-storm DIR      calls, stops, then a call with PATH DIR, whose
//                            protoc's interpreter is missing, while another
//                            thread forks workers that never exec
//   host fd-storm N          500 inheritable descriptors kept and another
//                            thread opening and closing more; N calls
//   host late-stop N         N stops requested just as protoc ends (with
//                            LATE_STOP_AFTER_END set, once it has ended)
//   host chld-nocldwait      SIGCHLD handled with SA_NOCLDWAIT
//   host folders DIR...      a call in each folder at once
//   host descriptors         a listening socket and a pipe, inheritable
//   host cancel              the calling thread cancelled mid-call
//   host stop-while-cancelled
//                            a stop requested mid-call by a thread with a
//                            cancel pending for it
//   host cancel-in-hint      a failing call whose thread is sent a cancel
//                            as the hint is made (at its getcwd), with
//                            service.proto in edition 2023
//   host oom                 each allocation of the call in turn fails
//   host stop                a stop requested once protoc runs
//   host stop-early          a stop requested before the call
//   host small-stack KIB     the call on a thread whose whole stack is KIB KiB
//   host plugin LIB          the call made from a shared library
//   host plugins A B DA DB   SIGCHLD ignored; two shared libraries, each
//                            with its own copy of the library, call at once
//                            in folders DA and DB
//   host pid-namespace       two calls after unshare(CLONE_NEWPID)
//   host far-descriptor      500 inheritable descriptors and fd 5000, then
//                            the soft RLIMIT_NOFILE lowered to 1,024
//   host found-interpreter F the call in folder F with PATH "bin"
//   host cancel-anywhere N default|ignored [disabled]
//                            N rounds of a thread making calls, cancelled at
//                            a random moment; SIGCHLD at its default or
//                            ignored; with "disabled", the thread makes its
//                            calls with cancellation disabled, and enables
//                            it only after two calls made with the cancel
//                            pending
//   host prefork N [no-call] SIGCHLD ignored; N workers forked without exec
//                            while two threads make calls; each worker makes
//                            one too, unless told not to
//   host no-descriptor-to-spare
//                            calls with 0, 1, ... 10 descriptors to spare
//                            below a soft RLIMIT_NOFILE of 64
//   host closed-streams N    0, 1 and 2 closed and written to all the while;
//                            N calls
//   host no-room-above-streams
//                            0, 1 and 2 closed and no other descriptor to
//                            spare below a soft RLIMIT_NOFILE of 64
//   host sigint-taken-meanwhile
//                            SIGINT sent to the process, taken by a host
//                            thread just as the call, its grace over, takes
//                            it (under restricted hold-sigtimedwait)
//   host call-cpu            one call, and the calling thread's CPU time
//   host held-while-waiting open|closed
//                            the descriptors a call with a stop token holds
//                            while it waits in poll, with 0, 1 and 2 open or
//                            closed
//   host handler-storm N     handlers for SIGUSR1 and SIGRTMAX, which another
//                            thread sends to the process group all the while,
//                            over N calls: none may run in the new process
//   host chld-ignored-midcall A B
//                            SIGCHLD at its default; a call in A, then the
//                            host ignores SIGCHLD, then a call in B
//   host many-descriptors    1500 inheritable descriptors and one just below
//                            the soft RLIMIT_NOFILE, lowered to 2048
//   host usr1-blocked-caller the calling thread blocks SIGUSR1, which is
//                            sent to it mid-call
//   host all-terminations    handlers for the four termination signals;
//                            SIGTERM, then all four, sent to the calling
//                            thread mid-call
//   host slow-signal-thread  SIGINT sent to the process mid-call, taken by a
//                            host thread that looks for it every 10 ms
//   host nocldwait-changed   SIGCHLD handled with SA_NOCLDWAIT; the host drops
//                            SA_NOCLDWAIT mid-call
//   host stop-latency        SIGTERM handled; sent to the calling thread in
//                            each of 5 calls, the fastest end said
//   host cancel-interrupted  as cancel, with SIGUSR1 (no SA_RESTART) sent to
//                            the calling thread while it unwinds; 5 rounds
//   host oom-interrupted     the same for a call that runs out of memory
//                            while protoc runs; 3 rounds
//
// The protoc it finds is the stand-in, which the test puts along PATH;
// FAKE_PROTOC_START_MARK names the file it creates once it runs.
#include <bits/functexcept.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "drevik.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer needs /proc, which a test may hide, and with it
// ASAN_OPTIONS, which the runtime reads from /proc/self/environ.
extern "C" const char* __asan_default_options() {
  return ::access("/proc/self/environ", R_OK) == 0 ? "" : "detect_leaks=0";
}
#endif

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

namespace {

using testing_support::openDescriptors;

std::string describe(const drevik::Outcome& o) {
  if (!o) {
    return "ok";
  }
  return std::string(drevik::stepName(o->step)) + " status " + std::to_string(o->status) +
         " signal " + std::to_string(o->signal);
}

void say(const std::string& key, const std::string& value) {
  std::printf("%s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

bool exists(const char* path) { return path != nullptr && ::access(path, F_OK) == 0; }

// The pid the stand-in wrote into its record, "record" in `folder`.
pid_t protocPid(const std::string& folder = ".") {
  const int fd = ::open((folder + "/record").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::string text(1 << 20, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string key = std::string("pid") + '\0';
  const std::size_t at = text.find(std::string(1, '\0') + key);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 1 + key.size());
}

// Waits until the host's child `pid` is stopped, as waitid tells it
// without taking the report (/proc may be hidden).
void awaitStopped(pid_t pid) {
  for (int waited = 0; waited < 10000; waited += 2) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "host: protoc %d did not stop itself within 10 s\n", static_cast<int>(pid));
  std::_Exit(3);
}

// Waits for protoc to run; a protoc that never starts ends the host at
// once, rather than leaving the test to its timeout.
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

void setAction(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction a {};
  a.sa_handler = handler;
  a.sa_flags = flags;
  sigemptyset(&a.sa_mask);
  ::sigaction(sig, &a, nullptr);
}

void setInfoAction(int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction a {};
  a.sa_sigaction = handler;
  a.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&a.sa_mask);
  ::sigaction(sig, &a, nullptr);
}

// "reaped" once the call has reaped its protoc, else how it stands.
std::string protocState(pid_t pid) {
  if (pid <= 0) {
    return "unknown";
  }
  siginfo_t info{};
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

// What SIGCHLD told of each child that ended, as the kernel sent it.
struct Heard {
  std::atomic<pid_t> pid{0};
  std::atomic<int> code{0};
  std::atomic<int> status{0};
};
constexpr int kHeardMax = 4096;
Heard heard[kHeardMax];
std::atomic<int> heardCount{0};

void onChildHeard(int /*sig*/, siginfo_t* info, void* /*context*/) {
  const int i = heardCount.fetch_add(1);
  if (i < kHeardMax) {
    heard[i].code = info->si_code;
    heard[i].status = info->si_status;
    heard[i].pid = info->si_pid;
  }
}

// Keeps what each SIGCHLD says, reaping nothing.
void hearChildren() { setInfoAction(SIGCHLD, onChildHeard, SA_RESTART); }

// How many SIGCHLDs named `pid`.
int timesHeard(pid_t pid) {
  int n = 0;
  for (int i = 0; i < std::min(heardCount.load(), kHeardMax); ++i) {
    n += heard[i].pid == pid ? 1 : 0;
  }
  return n;
}

// "killed 9", "exited 3" and the like, as SIGCHLD told of `pid`; "unheard"
// when none did.
std::string howChildEnded(pid_t pid) {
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

std::atomic<int> handled{0};
std::atomic<bool> endedFirst{false};
std::atomic<bool> calling{false};
std::atomic<bool> duringCall{false};

void onTermination(int /*sig*/) {
  // FAKE_PROTOC_END_MARK is created by protoc just before it ends.
  endedFirst = exists(std::getenv("FAKE_PROTOC_END_MARK"));
  duringCall = calling.load();
  ++handled;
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
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  awaitStart();
  ::kill(::getpid(), SIGTERM);
  worker.join();
  sayHowTheSignalWent(o);
  return 0;
}

std::atomic<pid_t> ownChild{0};
std::atomic<bool> heardOwnChild{false};

void onChild(int /*sig*/, siginfo_t* info, void* /*context*/) {
  if (info->si_pid == ownChild) {
    heardOwnChild = true;
  }
}

pid_t forkChild(int ms, int status) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::_exit(status);
  }
  return pid;
}

int chldHandler() {
  setInfoAction(SIGCHLD, onChild, SA_RESTART);
  ownChild = forkChild(100, 7);
  drevik::Outcome o;
  std::thread worker([&o] { o = drevik::GenerateProtos(); });
  // Only the calling thread can take SIGCHLD now: its handler runs there,
  // in the middle of the call's wait.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  worker.join();
  say("outcome", describe(o));
  say("heard", heardOwnChild ? "yes" : "no");
  int status = 0;
  const pid_t got = ::waitpid(ownChild, &status, 0);
  say("reaped", got == ownChild && WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                                     : std::strerror(errno));
  return 0;
}

int chldNocldwait() {
  setInfoAction(SIGCHLD, onChild, SA_NOCLDWAIT);
  const drevik::Outcome o = drevik::GenerateProtos();
  struct sigaction now {};
  ::sigaction(SIGCHLD, nullptr, &now);
  say("outcome", describe(o));
  say("flags", (now.sa_flags & SA_NOCLDWAIT) != 0 ? "kept" : "changed");
  return 0;
}

// Calls GenerateProtos in each folder on a thread of its own, all at once;
// prints each call's outcome and time.
void callInFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> lines(folders.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      const drevik::Outcome o = drevik::GenerateProtos(folders[i]);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      lines[i] = describe(o) + " ms " + std::to_string(ms.count());
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    say(folders[i], lines[i]);
  }
}

// Whether each of `pids` is gone, reaped by someone.
bool allGone(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(),
                     [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// With "inherited" first, SIGCHLD is left as the host was started with
// it (ignored, by the test), rather than ignored by the host itself.
int chldIgnored(std::vector<std::string> folders) {
  if (!folders.empty() && folders.front() == "inherited") {
    folders.erase(folders.begin());
  } else {
    setAction(SIGCHLD, SIG_IGN);
  }
  std::thread calls([&folders] { callInFolders(folders); });
  // Forked while the calls wait, and ended before they return.
  awaitStart();
  const std::vector<pid_t> own = {forkChild(0, 0), forkChild(0, 0)};
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  struct sigaction during {};
  ::sigaction(SIGCHLD, nullptr, &during);
  say("sigchld-during", during.sa_handler == SIG_DFL ? "default" : "not default");
  bool zombies = true;
  for (const pid_t pid : own) {
    siginfo_t info{};
    zombies = zombies &&
              ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid;
  }
  say("own-child-during", zombies ? "zombie" : "gone");
  calls.join();
  struct sigaction now {};
  ::sigaction(SIGCHLD, nullptr, &now);
  say("sigchld", now.sa_handler == SIG_IGN ? "ignored" : "not ignored");
  // With SIGCHLD ignored the kernel reaps them: they must be gone.
  ::usleep(200000);
  say("own-child", allGone(own) ? "gone" : "still there");
  return 0;
}

int folders(const std::vector<std::string>& folders) {
  char before[4096];
  char after[4096];
  if (::getcwd(before, sizeof before) == nullptr) {
    return 2;
  }
  callInFolders(folders);
  if (::getcwd(after, sizeof after) == nullptr) {
    return 2;
  }
  say("cwd", std::strcmp(before, after) == 0 ? "unchanged" : "changed");
  return 0;
}

// Descriptors a host opened without close-on-exec, as many still do.
int descriptors() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    say("socket", std::strerror(errno));
    return 2;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return 2;
  }
  const drevik::Outcome o = drevik::GenerateProtos();
  say("outcome", describe(o));
  say("listener", std::to_string(listener));
  return 0;
}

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

// The thread whose getcwd sends itself a cancel, once.
std::atomic<pthread_t*> cancelAtGetcwd{nullptr};

}  // namespace

// The call's hint asks for the folder it runs in (GenerateProtos without
// one); the only getcwd a call makes.
extern "C" char* getcwd(char* buf, size_t size) {
  using Real = char* (*)(char*, size_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getcwd"));
  pthread_t* target = cancelAtGetcwd.load();
  if (target != nullptr && pthread_equal(*target, pthread_self()) != 0 &&
      cancelAtGetcwd.compare_exchange_strong(target, nullptr)) {
    pthread_cancel(pthread_self());
  }
  return real(buf, size);
}

namespace {

struct HintCaller {
  pthread_t self{};
  bool returned = false;
  std::string hint;
};

// In a function of its own, whose frame is gone before the cancellation:
// the unwinding runs no destructor in this host built without
// exceptions, and AddressSanitizer takes a scope it skips for one still
// in use.
void callForHint(HintCaller& c) {
  const drevik::Outcome o = drevik::GenerateProtos();
  c.returned = true;
  c.hint = o ? o->hint : "";
}

// A call whose hint reads service.proto, cancelled as the hint is made:
// the call returns with its hint, and only then is the thread cancelled.
int cancelInHint() {
  std::FILE* schema = std::fopen("service.proto", "w");
  if (schema == nullptr || std::fputs("edition = \"2023\";\n", schema) < 0 ||
      std::fclose(schema) != 0) {
    return 2;
  }
  HintCaller c;
  const auto call = [](void* raw) -> void* {
    auto* hc = static_cast<HintCaller*>(raw);
    hc->self = pthread_self();
    cancelAtGetcwd = &hc->self;
    callForHint(*hc);
    pthread_testcancel();
    return nullptr;
  };
  pthread_t worker;
  if (pthread_create(&worker, nullptr, call, &c) != 0) {
    return 2;
  }
  void* result = nullptr;
  pthread_join(worker, &result);
  say("returned", c.returned ? "yes" : "no");
  say("hint",
      c.hint.rfind("service.proto is written in edition 2023: ", 0) == 0 ? "editions" : c.hint);
  say("cancelled", result == PTHREAD_CANCELED ? "yes" : "no");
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

int stop() {
  std::stop_source source;
  drevik::Outcome o;
  std::thread worker([&o, &source] { o = drevik::GenerateProtos(".", source.get_token()); });
  awaitStart();
  const auto start = std::chrono::steady_clock::now();
  source.request_stop();
  worker.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  say("outcome", describe(o));
  say("ms", std::to_string(ms.count()));
  say("description", o ? o->description : "");
  return 0;
}

// A stop acted on (SIGTERM, which this protoc ignores), and then SIGINT
// sent to the process while every thread but the caller's blocks it: two
// deadlines at once, the SIGKILL's 2 s away and the SIGINT's grace of
// 50 ms, and the call passes SIGINT on once the sooner one comes.
int stopThenIntProcess() {
  setAction(SIGINT, onTermination);
  std::stop_source source;
  drevik::Outcome o;
  std::thread worker([&o, &source] { o = drevik::GenerateProtos(".", source.get_token()); });
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  awaitStart();
  const auto start = std::chrono::steady_clock::now();
  source.request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(::getpid(), SIGINT);
  worker.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  say("outcome", describe(o));
  say("ms", std::to_string(ms.count()));
  say("handled", std::to_string(handled.load()));
  return 0;
}

int stopEarly() {
  std::stop_source source;
  source.request_stop();
  const drevik::Outcome o = drevik::GenerateProtos(".", source.get_token());
  say("outcome", describe(o));
  say("description", o ? o->description : "");
  return 0;
}

void* callOnSmallStack(void* out) {
  *static_cast<drevik::Outcome*>(out) = drevik::GenerateProtos();
  return nullptr;
}

// "outcomes A: 3; B: 1", each outcome with how often it came.
void sayCounts(const std::map<std::string, int>& outcomes) {
  std::string line;
  for (const auto& [what, n] : outcomes) {
    line += (line.empty() ? "" : "; ") + what + ": " + std::to_string(n);
  }
  say("outcomes", line);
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

// `n` calls one after another: how many SIGCHLDs named each one's protoc.
int chldCount(int n) {
  hearChildren();
  std::string counts;
  for (int i = 0; i < n; ++i) {
    const drevik::Outcome o = drevik::GenerateProtos();
    if (o) {
      say("outcome", describe(o));
      return 1;
    }
    const pid_t pid = protocPid();
    for (int wait = 0; wait < 200 && timesHeard(pid) == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    counts += (counts.empty() ? "" : ",") + std::to_string(timesHeard(pid));
  }
  say("sigchld", counts);
  return 0;
}

std::atomic<bool> protocReaped{false};

// Holds the calling thread in a handler of the host's until the host has
// reaped protoc behind the call's back.
void holdUntilReaped(int /*sig*/) {
  for (int i = 0; i < 5000 && !protocReaped.load(); ++i) {
    ::usleep(1000);
  }
}

// The host reaps any child of its own accord, and takes protoc's status
// while the call is held in a handler: the call must say that it could
// not wait, and never report another process's status.
int reapsAll() {
  setAction(SIGUSR1, holdUntilReaped);
  drevik::Outcome o;
  std::thread worker([&o] { o = drevik::GenerateProtos(); });
  awaitStart();
  const pid_t pid = protocPid();
  ::pthread_kill(worker.native_handle(), SIGUSR1);
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(-1, &status, 0)) != pid && (got > 0 || errno == EINTR)) {
  }
  say("host-reaped", got == pid ? "protoc" : std::strerror(errno));
  protocReaped = true;
  worker.join();
  say("outcome", describe(o));
  say("errnum", o ? std::to_string(o->errnum) : "0");
  say("description", o ? o->description : "");
  return 0;
}

bool setLastPid(pid_t pid) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  return ok;
}

std::atomic<pid_t> reusedBy{0};

// Reaps any child with waitpid(-1), as many hosts' handlers do, and at
// once starts a worker with the pid of the first it reaped, which exits
// 42 a little later.
void reapAndReuse(int /*sig*/) {
  const int saved = errno;
  int status = 0;
  pid_t pid = 0;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (reusedBy.load() == 0 && setLastPid(pid - 1)) {
      const pid_t worker = ::fork();
      if (worker == 0) {
        ::usleep(50000);
        ::_exit(42);
      }
      reusedBy = worker == pid ? worker : -1;
    }
  }
  errno = saved;
}

// In a pid namespace of its own, where the host steers which pid comes
// next: SIGCHLD reaches the calling thread alone, whose handler reaps
// protoc and starts a worker with protoc's pid. No call may take the
// worker for protoc, and the host's own waitpid must get the worker.
int pidReuse(int calls) {
  setAction(SIGCHLD, reapAndReuse);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  std::map<std::string, int> outcomes;
  int reused = 0;
  int lost = 0;
  for (int i = 0; i < calls; ++i) {
    reusedBy = 0;
    drevik::Outcome o;
    std::thread worker([&o, &chld] {
      pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
      o = drevik::GenerateProtos();
    });
    worker.join();
    if (const pid_t own = reusedBy.load(); own > 0) {
      ++reused;
      int status = 0;
      const bool got =
          ::waitpid(own, &status, 0) == own && WIFEXITED(status) && WEXITSTATUS(status) == 42;
      lost += got ? 0 : 1;
    }
    ++outcomes[o ? std::string(drevik::stepName(o->step)) + " " +
                       (o->step == drevik::Error::Step::wait ? std::strerror(o->errnum)
                                                             : describe(o))
                 : "ok"];
  }
  say("reused", std::to_string(reused));
  say("lost", std::to_string(lost));
  sayCounts(outcomes);
  return 0;
}

// In a pid namespace of its own: while a handler of the host's holds the
// calling thread, the host reaps protoc, starts a worker with protoc's
// pid, and sends the calling thread SIGTERM. The call passes SIGTERM on
// to protoc, which is gone: the worker with its pid must never get it.
int reusedThenTerm() {
  setAction(SIGUSR1, holdUntilReaped);
  setAction(SIGTERM, onTermination);
  drevik::Outcome o;
  std::thread caller([&o] { o = drevik::GenerateProtos(); });
  awaitStart();
  const pid_t pid = protocPid();
  ::pthread_kill(caller.native_handle(), SIGUSR1);
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // The worker ends by a SIGTERM, whenever it comes: blocked across the
  // fork, and unblocked once it is at its default.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  pid_t worker = -1;
  if (got == pid && setLastPid(pid - 1)) {
    worker = ::fork();
    if (worker == 0) {
      ::signal(SIGTERM, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      ::usleep(300000);
      ::_exit(42);
    }
  }
  say("reused", worker == pid ? "yes" : "no");
  ::pthread_kill(caller.native_handle(), SIGTERM);
  protocReaped = true;
  caller.join();
  say("outcome", describe(o));
  say("handled", std::to_string(handled.load()));
  if (worker > 0) {
    while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
    }
    say("worker", WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status)));
  }
  return 0;
}

// A host thread that forks workers which never exec, one a millisecond,
// each living 2 s: as a pre-fork server or a fork-based pool does. They
// inherit whatever the library has open at that moment.
class ForkingThread {
 public:
  ForkingThread() : thread_([this] { run(); }) {}
  ForkingThread(const ForkingThread&) = delete;
  ForkingThread& operator=(const ForkingThread&) = delete;
  ~ForkingThread() {
    stop_ = true;
    thread_.join();
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  void run() {
    const pid_t parent = ::getpid();
    while (!stop_) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == parent) {
          ::usleep(2000000);
        }
        ::_exit(0);
      }
      if (pid > 0) {
        pids_.push_back(pid);
      }
      reapEnded();
      ::usleep(1000);
    }
  }
  void reapEnded() {
    std::vector<pid_t> left;
    for (const pid_t pid : pids_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        left.push_back(pid);
      }
    }
    pids_.swap(left);
  }

  std::atomic<bool> stop_{false};
  std::vector<pid_t> pids_;
  std::thread thread_;
};

// Calls, stops and a failed start while another thread forks: each ends
// within its own protoc's time. `broken` holds a protoc whose interpreter
// is missing.
int forkStorm(const char* broken) {
  ForkingThread forking;
  long slowest = 0;
  std::string worst = "ok";
  setenv("FAKE_PROTOC_SLEEP_MS", "50", 1);
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const drevik::Outcome o = drevik::GenerateProtos();
    slowest = std::max(slowest, msSince(start));
    worst = o ? describe(o) : worst;
  }
  say("calls", worst + " slowest " + std::to_string(slowest));
  setenv("FAKE_PROTOC_SLEEP_MS", "20000", 1);
  long slowestStop = 0;
  for (int i = 0; i < 10; ++i) {
    std::stop_source source;
    drevik::Outcome o;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&o, &source] { o = drevik::GenerateProtos(".", source.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source.request_stop();
    worker.join();
    slowestStop = std::max(slowestStop, msSince(start));
    worst = describe(o);
  }
  say("stops", worst + " slowest " + std::to_string(slowestStop));
  setenv("PATH", broken, 1);
  const drevik::Outcome o = drevik::GenerateProtos();
  say("failed-start", o ? describe(o) + " errnum " + std::to_string(o->errnum) : "ok");
  say("failed-start-description", o ? o->description : "");
  return 0;
}

// Another thread opens and closes descriptors without close-on-exec all
// the while, beside 500 the host keeps: none may reach protoc, which
// exits 9 if it gets one.
int fdStorm(int calls) {
  // And 500 it keeps open, more than the child lists in one read.
  const int null = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < 500; ++i) {
    if (::dup(null) < 0) {
      return 2;
    }
  }
  std::atomic<bool> stop{false};
  std::thread opening([&stop] {
    while (!stop) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        ::close(fd);
      }
    }
  });
  setenv("FAKE_PROTOC_ONLY_STANDARD_STREAMS", "1", 1);
  std::map<std::string, int> outcomes;
  for (int i = 0; i < calls; ++i) {
    ++outcomes[describe(drevik::GenerateProtos())];
  }
  stop = true;
  opening.join();
  sayCounts(outcomes);
  return 0;
}

// Whether `pid` has ended: a zombie, or reaped already.
bool ended(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  char text[512] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
  return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

// Stops requested just as protoc ends, `calls` times: protoc, which
// ignores SIGTERM, exits with FAKE_PROTOC_EXIT. With LATE_STOP_AFTER_END
// set, the stop comes once protoc has ended, before the call returns or
// after.
int lateStop(int calls) {
  const char* mark = std::getenv("FAKE_PROTOC_EXIT_MARK");
  const bool afterEnd = std::getenv("LATE_STOP_AFTER_END") != nullptr;
  std::map<std::string, int> outcomes;
  for (int i = 0; i < calls; ++i) {
    ::unlink(mark);
    std::stop_source source;
    drevik::Outcome o;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      o = drevik::GenerateProtos(".", source.get_token());
      done = true;
    });
    while (!exists(mark) && !done.load()) {
      std::this_thread::yield();
    }
    const pid_t pid = afterEnd ? protocPid() : 0;
    while (afterEnd && !ended(pid) && !done.load()) {
      std::this_thread::yield();
    }
    source.request_stop();
    worker.join();
    ++outcomes[describe(o)];
  }
  sayCounts(outcomes);
  return 0;
}

// --- cancellation at any moment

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

// --- fork without exec while a call waits

bool sigchldIgnored() {
  struct sigaction now {};
  return ::sigaction(SIGCHLD, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Forks `n` (up to 8) children that end at once and says whether the
// kernel reaped them all, as it does where SIGCHLD is ignored, or left
// zombies. Allocates nothing, as what follows.
const char* fireAndForget(int n) {
  pid_t pids[8];
  n = std::min(n, 8);
  for (int i = 0; i < n; ++i) {
    pids[i] = ::fork();
    if (pids[i] == 0) {
      ::_exit(0);
    }
  }
  for (int wait = 0; wait < 200; ++wait) {
    bool allGone = true;
    for (int i = 0; i < n; ++i) {
      allGone = allGone && (pids[i] < 0 || (::kill(pids[i], 0) != 0 && errno == ESRCH));
    }
    if (allGone) {
      return "reaped";
    }
    ::usleep(1000);
  }
  return "zombies";
}

void put(int fd, const char* text) { static_cast<void>(::write(fd, text, std::strlen(text))); }

// A worker of a pre-fork server, forked without exec, writing to `fd`:
// its SIGCHLD as it found it and its fire-and-forget children; with
// `call`, then its own SIGCHLD set to ignored again, a call of its own,
// and the same after the call. Up to the call it allocates nothing:
// the runtimes of AddressSanitizer and ThreadSanitizer (GCC 12's) do not
// hold their allocator's locks across fork, and a child forked while
// another thread allocates would hang in its first allocation.
void forkedWorker(int fd, bool call) {
  put(fd, sigchldIgnored() ? "ignored " : "default ");
  put(fd, fireAndForget(3));
  if (!call) {
    return;
  }
  setAction(SIGCHLD, SIG_IGN);
  const drevik::Outcome o = drevik::GenerateProtos();
  put(fd, " call ");
  put(fd, (o ? describe(o) + " errnum " + std::to_string(o->errnum) : "ok").c_str());
  put(fd, sigchldIgnored() ? " ignored " : " default ");
  put(fd, fireAndForget(3));
}

// What a forked worker wrote before it ended, or "silent" if nothing;
// "stuck" once it has been silent for 30 s, when it is killed, so that a
// worker hung in its call is counted rather than holding the test up.
std::string readWorker(int fd, pid_t pid) {
  std::string text;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, 30000);
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      return "stuck";
    }
    const ssize_t n = ready > 0 ? ::read(fd, buf, sizeof buf) : 0;
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.empty() ? "silent" : text;
}

// A pre-fork server that ignores SIGCHLD, so that the kernel reaps its
// fire-and-forget children, forks `workers` workers one after another
// while two of its threads make calls without a pause; with `call`, each
// worker makes a call of its own.
int prefork(int workers, bool call) {
  setAction(SIGCHLD, SIG_IGN);
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::map<std::string, int> serverOutcomes;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        const std::string what = describe(drevik::GenerateProtos());
        const std::lock_guard<std::mutex> held(lock);
        ++serverOutcomes[what];
      }
    });
  }
  std::map<std::string, int> outcomes;
  int stuck = 0;
  int duringCall = 0;
  for (int i = 0; i < workers; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) {
      return 2;
    }
    duringCall += sigchldIgnored() ? 0 : 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      forkedWorker(fds[1], call);
      ::_exit(0);
    }
    ::close(fds[1]);
    const std::string outcome = pid < 0 ? std::string("no fork") : readWorker(fds[0], pid);
    if (outcome == "stuck") {
      ++stuck;
    } else {
      ++outcomes[outcome];
    }
    ::close(fds[0]);
  }
  stop = true;
  for (std::thread& t : callers) {
    t.join();
  }
  say("workers", std::to_string(workers));
  say("forked-during-call", std::to_string(duringCall));
  say("stuck", std::to_string(stuck));
  sayCounts(outcomes);
  std::string server;
  for (const auto& [what, n] : serverOutcomes) {
    server += (server.empty() ? "" : "; ") + what + ": " + std::to_string(n);
  }
  say("server", server);
  say("sigchld", sigchldIgnored() ? "ignored" : "not ignored");
  return 0;
}

// --- no descriptor to spare

// With every descriptor below a soft limit of 64 taken but `spare`, for
// `spare` from 0 up: how each call ended.
int noDescriptorToSpare() {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit low = before;
  low.rlim_cur = 64;
  if (openDescriptors() > 32 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    say("skip", "cannot lower the limit");
    return 0;
  }
  for (int spare = 0; spare <= 10; ++spare) {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken.push_back(fd);
    }
    for (int i = 0; i < spare && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    const drevik::Outcome o = drevik::GenerateProtos();
    for (const int fd : taken) {
      ::close(fd);
    }
    say("spare-" + std::to_string(spare),
        o ? std::string(drevik::stepName(o->step)) + " " + std::strerror(o->errnum) : "ok");
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  return 0;
}

// --- standard streams closed

// 0, 1 and 2 closed and every other descriptor below a soft limit of 64
// taken: what the call makes lands on 0, 1 or 2, and cannot be moved
// above them. The call fails at once as drevik's own, saying so.
int noRoomAboveStreams() {
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit low = before;
  low.rlim_cur = 64;
  if (openDescriptors() > 32 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    dprintf(report, "skip cannot lower the limit\n");
    return 0;
  }
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    taken.push_back(fd);
  }
  for (int i = 0; i < 3 && !taken.empty(); ++i) {
    ::close(taken.front());
    taken.erase(taken.begin());
  }
  const drevik::Outcome o = drevik::GenerateProtos();
  const bool streamsFree = ::fcntl(STDIN_FILENO, F_GETFD) < 0 &&
                           ::fcntl(STDOUT_FILENO, F_GETFD) < 0 &&
                           ::fcntl(STDERR_FILENO, F_GETFD) < 0;
  for (const int fd : taken) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  dprintf(report, "outcome %s\ndescription %s\nstreams %s\n", describe(o).c_str(),
          o ? o->description.c_str() : "", streamsFree ? "closed" : "open");
  return 0;
}

// The host closes 0, 1 and 2, as a daemon does, and a logging thread
// writes 8-byte records to each all the while: `calls` calls, each with
// a stop token, protoc failing with a line of its own. None may be
// stopped, and each must keep protoc's line. "mixed" counts the calls
// whose standard error has a record before it: one the host wrote just
// as the pipe's end sat on its stream, on its way above 2.
int closedStreams(int calls) {
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  // As a daemon does: a pipe of someone else's there for a moment (the
  // sanitizers' runtime probes memory through one) must not end it.
  setAction(SIGPIPE, SIG_IGN);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  std::atomic<bool> stop{false};
  std::atomic<long> landed{0};
  std::thread logging([&] {
    const char record[8] = {'l', 'o', 'g', 'g', 'e', 'd', '!', '\n'};
    // By the system call itself: ThreadSanitizer's write() would report
    // the very thing this host does on purpose, writing to a number on
    // which another thread may just have been given a descriptor.
    while (!stop) {
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        landed += ::syscall(SYS_write, fd, record, sizeof record) == 8 ? 1 : 0;
      }
    }
  });
  std::map<std::string, int> outcomes;
  int mixed = 0;
  int openWhileWaiting = 0;
  for (int i = 0; i < calls; ++i) {
    ::unlink(std::getenv("FAKE_PROTOC_START_MARK"));
    std::stop_source source;
    drevik::Outcome o;
    std::thread caller([&] { o = drevik::GenerateProtos(".", source.get_token()); });
    // A while after protoc started (100 ms of its 150), the call waits,
    // and holds what it opened: none of it may be on 0, 1 or 2. (Just
    // after the start, a pidfd may be on its way above 2 still, and on a
    // loaded machine the calling thread may take a while to get there.)
    awaitStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool anyOpen = false;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      anyOpen = anyOpen || ::fcntl(fd, F_GETFD) >= 0;
    }
    openWhileWaiting += anyOpen ? 1 : 0;
    caller.join();
    const std::string line = "from protoc\n";
    const bool kept =
        o && o->diagnostics.size() >= line.size() &&
        o->diagnostics.compare(o->diagnostics.size() - line.size(), line.size(), line) == 0;
    ++outcomes[describe(o) + (kept ? "" : " without protoc's line")];
    mixed += o && kept && o->diagnostics != line ? 1 : 0;
  }
  stop = true;
  logging.join();
  std::string line;
  for (const auto& [what, n] : outcomes) {
    line += (line.empty() ? "" : "; ") + what + ": " + std::to_string(n);
  }
  bool closed = true;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    closed = closed && ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
  }
  dprintf(report, "outcomes %s\nopen-while-waiting %d\nmixed %d\nlanded %ld\nstreams %s\n",
          line.c_str(), openWhileWaiting, mixed, landed.load(), closed ? "closed" : "open");
  return 0;
}

// The descriptors below 1024 open without close-on-exec.
std::vector<int> inheritableDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// Whether thread `tid` of this process sits in poll, as /proc shows it.
bool inPoll(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    return false;
  }
  long nr = -1;
  const bool read = std::fscanf(f, "%ld", &nr) == 1;
  std::fclose(f);
  return read && nr == SYS_poll;
}

// Every descriptor that a call holds while it waits is close-on-exec, so
// that none reaches a program another thread starts meanwhile; where 0,
// 1 and 2 are closed, each is made there first and moved above 2.
int heldWhileWaiting(const std::string& streams) {
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  if (streams == "closed") {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
  }
  const std::vector<int> before = inheritableDescriptors();
  std::stop_source source;
  drevik::Outcome o;
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = ::gettid();
    o = drevik::GenerateProtos(".", source.get_token());
  });
  awaitStart();
  const auto start = std::chrono::steady_clock::now();
  while (!inPoll(tid)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      dprintf(report, "waiting no poll within 10 s\n");
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string inheritable;
  for (const int fd : inheritableDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      char target[256] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      static_cast<void>(::readlink(link.c_str(), target, sizeof target - 1));
      inheritable += (inheritable.empty() ? "" : " ") + std::to_string(fd) + "=" + target;
    }
  }
  source.request_stop();
  worker.join();
  dprintf(report, "inheritable %s\noutcome %s\n",
          inheritable.empty() ? "none" : inheritable.c_str(), describe(o).c_str());
  return 0;
}

using PluginEntry = const char* (*)(const char* folder);

PluginEntry loadPlugin(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    say("dlopen", ::dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<PluginEntry>(::dlsym(handle, "plugin_generate"));
  if (entry == nullptr) {
    say("dlsym", ::dlerror());
  }
  return entry;
}

int plugin(const char* library) {
  const PluginEntry entry = loadPlugin(library);
  if (entry == nullptr) {
    return 2;
  }
  say("outcome", entry("."));
  return 0;
}

int plugins(const std::vector<std::string>& rest) {
  if (rest.size() != 4) {
    return 2;
  }
  setAction(SIGCHLD, SIG_IGN);
  const PluginEntry a = loadPlugin(rest[0].c_str());
  const PluginEntry b = loadPlugin(rest[1].c_str());
  if (a == nullptr || b == nullptr) {
    return 2;
  }
  std::string first;
  std::string second;
  // The first copy's call starts first, and is the one that sets SIGCHLD
  // to the default.
  std::thread ta([&] { first = a(rest[2].c_str()); });
  awaitStart();
  // Ended while the first call waits: zombies until it ends.
  const std::vector<pid_t> own = {forkChild(0, 0), forkChild(0, 0)};
  std::thread tb([&] { second = b(rest[3].c_str()); });
  ta.join();
  tb.join();
  say("first", first);
  say("second", second);
  ::usleep(200000);
  say("own-children", allGone(own) ? "gone" : "still there");
  return 0;
}

// --- Modes for the states where a small slip shows.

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

// The host ignores SIGCHLD while a call waits: the next call's protoc
// must still start with it at its default.
int chldIgnoredMidcall(const std::vector<std::string>& folders) {
  if (folders.size() != 2) {
    return 2;
  }
  std::string first;
  std::thread a([&] { first = describe(drevik::GenerateProtos(folders[0])); });
  awaitStart();
  setAction(SIGCHLD, SIG_IGN);
  const std::string second = describe(drevik::GenerateProtos(folders[1]));
  a.join();
  say("first", first);
  say("second", second);
  return 0;
}

int manyDescriptors() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 2;
  }
  // More than two of the new process's reads of /proc/self/fd list: the
  // listing outgrows the room it has, and the child's stack beside it.
  const int null = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < 1500; ++i) {
    if (::dup(null) < 0) {
      return 2;
    }
  }
  if (::dup2(null, static_cast<int>(files.rlim_cur) - 1) < 0) {
    return 2;
  }
  say("outcome", describe(drevik::GenerateProtos()));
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
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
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
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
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

// The host drops SA_NOCLDWAIT while the call waits: its own change stays.
int nocldwaitChanged() {
  setInfoAction(SIGCHLD, onChild, SA_NOCLDWAIT);
  drevik::Outcome o;
  std::thread worker([&o] { o = drevik::GenerateProtos(); });
  awaitStart();
  setInfoAction(SIGCHLD, onChild, SA_RESTART);
  worker.join();
  struct sigaction now {};
  ::sigaction(SIGCHLD, nullptr, &now);
  say("outcome", describe(o));
  say("nocldwait", (now.sa_flags & SA_NOCLDWAIT) != 0 ? "set" : "dropped");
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

// Where the host has made a pid namespace for its children, as a
// sandboxing host does: the first call's protoc is its pid 1, whose
// parent it cannot see; once that has ended, the namespace takes no other
// process, and the second call cannot start one.
int pidNamespace() {
  if (::unshare(CLONE_NEWPID) != 0) {
    say("unshare", std::strerror(errno));
    return 0;
  }
  const drevik::Outcome first = drevik::GenerateProtos();
  say("first", describe(first));
  const drevik::Outcome second = drevik::GenerateProtos();
  say("second", describe(second) + " errnum " + std::to_string(second ? second->errnum : 0));
  return 0;
}

// Descriptors above the soft limit the host has when it calls: opened
// while the limit was higher, as a server that lowers it for its
// children does. protoc exits 9 if it gets any of them.
int farDescriptor() {
  constexpr int kFar = 5000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max <= kFar) {
    say("hard-limit", std::to_string(limit.rlim_max));
    return 0;
  }
  limit.rlim_cur = limit.rlim_max;
  const int null = ::open("/dev/null", O_RDONLY);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || null < 0 || ::dup2(null, kFar) != kFar) {
    return 2;
  }
  for (int i = 0; i < 500; ++i) {
    if (::dup(null) < 0) {
      return 2;
    }
  }
  limit.rlim_cur = 1024;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 2;
  }
  setenv("FAKE_PROTOC_ONLY_STANDARD_STREAMS", std::to_string(kFar + 1).c_str(), 1);
  say("outcome", describe(drevik::GenerateProtos()));
  ::getrlimit(RLIMIT_NOFILE, &limit);
  say("soft-limit", std::to_string(limit.rlim_cur));
  return 0;
}

// PATH's relative entry "bin" taken from `folder`: a failed start names
// what the file found there says, not the host's own bin/protoc.
int foundInterpreter(const char* folder) {
  setenv("PATH", "bin", 1);
  const drevik::Outcome o = drevik::GenerateProtos(folder);
  say("outcome", describe(o));
  say("description", o ? o->description : "");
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

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  const int sig = rest.empty() ? 0 : std::atoi(rest.front().c_str());
  const char* first = rest.empty() ? "" : rest.front().c_str();
  const std::map<std::string, std::function<int()>> modes = {
      {"termination-handler", [sig] { return terminationHandler(sig); }},
      {"term-default", termDefault},
      {"term-ignored", termIgnored},
      {"term-blocked", termBlocked},
      {"sigint-process", sigintProcess},
      {"term-process-only-caller", termProcessOnlyCaller},
      {"stop-then-int-process", stopThenIntProcess},
      {"chld-handler", chldHandler},
      {"chld-ignored", [&rest] { return chldIgnored(rest); }},
      {"chld-count", [first] { return chldCount(std::atoi(first)); }},
      {"reaps-all", reapsAll},
      {"pid-reuse", [first] { return pidReuse(std::atoi(first)); }},
      {"reused-then-term", reusedThenTerm},
      {"fork-storm", [first] { return forkStorm(first); }},
      {"fd-storm", [first] { return fdStorm(std::atoi(first)); }},
      {"late-stop", [first] { return lateStop(std::atoi(first)); }},
      {"chld-nocldwait", chldNocldwait},
      {"folders", [&rest] { return folders(rest); }},
      {"descriptors", descriptors},
      {"cancel", cancel},
      {"oom", oom},
      {"stop", stop},
      {"sigint-taken-meanwhile", sigintTakenMeanwhile},
      {"no-room-above-streams", noRoomAboveStreams},
      {"call-cpu", callCpu},
      {"held-while-waiting", [first] { return heldWhileWaiting(first); }},
      {"stop-while-cancelled", stopWhileCancelled},
      {"cancel-in-hint", cancelInHint},
      {"stop-early", stopEarly},
      {"small-stack", [first] { return smallStack(std::atoi(first)); }},
      {"plugin", [first] { return plugin(first); }},
      {"plugins", [&rest] { return plugins(rest); }},
      {"pid-namespace", pidNamespace},
      {"far-descriptor", farDescriptor},
      {"found-interpreter", [first] { return foundInterpreter(first); }},
      {"cancel-anywhere", [first, &rest] { return cancelAnywhere(std::atoi(first), rest); }},
      {"prefork",
       [first, &rest] {
         return prefork(std::atoi(first), rest.size() < 2 || rest[1] != "no-call");
       }},
      {"no-descriptor-to-spare", noDescriptorToSpare},
      {"closed-streams", [first] { return closedStreams(std::atoi(first)); }},
      {"handler-storm", [first] { return handlerStorm(std::atoi(first)); }},
      {"chld-ignored-midcall", [&rest] { return chldIgnoredMidcall(rest); }},
      {"many-descriptors", manyDescriptors},
      {"usr1-blocked-caller", usr1BlockedCaller},
      {"all-terminations", allTerminations},
      {"slow-signal-thread", slowSignalThread},
      {"nocldwait-changed", nocldwaitChanged},
      {"stop-latency", stopLatency},
      {"cancel-interrupted", cancelInterrupted},
      {"oom-interrupted", oomInterrupted},
  };
  const auto found = modes.find(mode);
  if (found == modes.end()) {
    std::fprintf(stderr, "host: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return found->second();
}
