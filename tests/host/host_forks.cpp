// A host program of the tests, with what host_support.h shares.
// A host that forks without exec while calls wait: a fork-based pool and
// a pre-fork server.
//
//   host fork-storm DIR      calls, stops, then a call with PATH DIR, whose
//                            protoc's interpreter is missing, while another
//                            thread forks workers that never exec
//   host prefork N [no-call] SIGCHLD ignored; N workers forked without exec
//                            while two threads make calls; each worker makes
//                            one too, unless told not to
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

namespace host {
namespace {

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

}  // namespace

Modes modes() {
  return {
      {"fork-storm", [](const Args& a) { return forkStorm(a.first()); }},
      {"prefork",
       [](const Args& a) {
         return prefork(a.number(), a.rest.size() < 2 || a.rest[1] != "no-call");
       }},
  };
}

}  // namespace host
