// A host program of the tests, with what host_support.h shares.
// SIGCHLD and the host's children: its handler, ignored or with
// SA_NOCLDWAIT, a host that reaps any child, reused pids, pid namespaces,
// and calls at once, from the host and from shared libraries.
//
//   host chld-handler        SIGCHLD handler, which only the calling thread
//                            can run, and a child of its own
//   host chld-nocldwait      SIGCHLD handled with SA_NOCLDWAIT
//   host nocldwait-changed   SIGCHLD handled with SA_NOCLDWAIT; the host drops
//                            SA_NOCLDWAIT mid-call
//   host chld-ignored [inherited] A B
//                            SIGCHLD ignored (with "inherited", as the host
//                            was started with it); calls in folders A and B
//                            at once, and two children of its own meanwhile
//   host chld-ignored-midcall A B
//                            SIGCHLD at its default; a call in A, then the
//                            host ignores SIGCHLD, then a call in B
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
//   host pid-namespace       two calls after unshare(CLONE_NEWPID)
//   host folders DIR...      a call in each folder at once
//   host plugin LIB          the call made from a shared library
//   host plugins A B DA DB   SIGCHLD ignored; two shared libraries, each
//                            with its own copy of the library, call at once
//                            in folders DA and DB
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

namespace host {
namespace {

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
  blockInThisThread(SIGCHLD);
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
  const sigset_t chld = blockInThisThread(SIGCHLD);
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
  const sigset_t term = blockInThisThread(SIGTERM);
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

}  // namespace

Modes modes() {
  return {
      {"chld-handler", noArgs(chldHandler)},
      {"chld-nocldwait", noArgs(chldNocldwait)},
      {"nocldwait-changed", noArgs(nocldwaitChanged)},
      {"chld-ignored", [](const Args& a) { return chldIgnored(a.rest); }},
      {"chld-ignored-midcall", [](const Args& a) { return chldIgnoredMidcall(a.rest); }},
      {"chld-count", [](const Args& a) { return chldCount(a.number()); }},
      {"reaps-all", noArgs(reapsAll)},
      {"pid-reuse", [](const Args& a) { return pidReuse(a.number()); }},
      {"reused-then-term", noArgs(reusedThenTerm)},
      {"pid-namespace", noArgs(pidNamespace)},
      {"folders", [](const Args& a) { return folders(a.rest); }},
      {"plugin", [](const Args& a) { return plugin(a.first()); }},
      {"plugins", [](const Args& a) { return plugins(a.rest); }},
  };
}

}  // namespace host
