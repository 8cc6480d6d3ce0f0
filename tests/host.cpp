// A host program that links the library the way a service would: it calls
// GenerateProtos from worker threads while it has signal handlers and
// children of its own. Each mode prints "key value" lines for the test to
// check; a mode in which the host is meant to end by a signal prints
// "returned" only if it did not.
//
//   host term-handler SIG    handler for SIG; SIG sent to the calling thread
//   host term-default        SIGTERM at its default; sent to the calling thread
//   host term-ignored        SIGTERM ignored; sent to the calling thread
//   host term-blocked        the calling thread blocks SIGTERM; sent to it
//   host chld-handler        SIGCHLD handler and a child of its own
//   host chld-ignored A B    SIGCHLD ignored; calls in folders A and B at once
//   host folders A B C D     a call in each folder at once
//   host interrupt SIG       SIG sent to the whole process group
//   host plugin LIB          the call made from a shared library
//
// The protoc it finds is the stand-in, which the test puts along PATH;
// FAKE_PROTOC_START_MARK names the file it creates once it runs.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drevik.h"

namespace {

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

void awaitStart() {
  const char* mark = std::getenv("FAKE_PROTOC_START_MARK");
  while (!exists(mark)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void setAction(int sig, void (*handler)(int)) {
  struct sigaction a {};
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  ::sigaction(sig, &a, nullptr);
}

// Runs the call on a worker thread and, once protoc runs, sends `sig` to
// that thread (or to the process group when `toGroup`).
drevik::Outcome callWhileSending(int sig, bool toGroup) {
  drevik::Outcome outcome;
  std::thread worker([&outcome] { outcome = drevik::GenerateProtos(); });
  awaitStart();
  if (toGroup) {
    ::kill(0, sig);
  } else {
    ::pthread_kill(worker.native_handle(), sig);
  }
  worker.join();
  return outcome;
}

std::atomic<int> handled{0};
std::atomic<bool> endedFirst{false};

void onStop(int /*sig*/) {
  // FAKE_PROTOC_END_MARK is created by protoc just before it ends.
  endedFirst = exists(std::getenv("FAKE_PROTOC_END_MARK"));
  ++handled;
}

int termHandler(int sig) {
  setAction(sig, onStop);
  const drevik::Outcome o = callWhileSending(sig, false);
  say("outcome", describe(o));
  say("handled", std::to_string(handled.load()));
  say("after-protoc", endedFirst ? "yes" : "no");
  return 0;
}

int termDefault() {
  const drevik::Outcome o = callWhileSending(SIGTERM, false);
  say("returned", describe(o));
  return 0;
}

int termIgnored() {
  setAction(SIGTERM, SIG_IGN);
  const drevik::Outcome o = callWhileSending(SIGTERM, false);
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
  struct sigaction a {};
  a.sa_sigaction = onChild;
  a.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&a.sa_mask);
  ::sigaction(SIGCHLD, &a, nullptr);
  ownChild = forkChild(100, 7);
  drevik::Outcome o;
  std::thread worker([&o] { o = drevik::GenerateProtos(); });
  worker.join();
  say("outcome", describe(o));
  say("heard", heardOwnChild ? "yes" : "no");
  int status = 0;
  const pid_t got = ::waitpid(ownChild, &status, 0);
  say("reaped", got == ownChild && WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                                      : std::strerror(errno));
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

int chldIgnored(const std::vector<std::string>& folders) {
  setAction(SIGCHLD, SIG_IGN);
  std::thread calls([&folders] { callInFolders(folders); });
  // Forked while the calls wait, and ended before they return.
  awaitStart();
  const pid_t own = forkChild(100, 0);
  calls.join();
  struct sigaction now {};
  ::sigaction(SIGCHLD, nullptr, &now);
  say("sigchld", now.sa_handler == SIG_IGN ? "ignored" : "not ignored");
  // With SIGCHLD ignored the kernel would have reaped it: it must be gone.
  say("own-child", ::kill(own, 0) != 0 && errno == ESRCH ? "gone" : "still there");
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

int interrupt(int sig) {
  const drevik::Outcome o = callWhileSending(sig, true);
  say("outcome", describe(o));
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  say("disposition", now.sa_handler == SIG_DFL ? "default" : "changed");
  return 0;
}

int plugin(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    say("dlopen", ::dlerror());
    return 2;
  }
  using Entry = const char* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "plugin_generate"));
  if (entry == nullptr) {
    say("dlsym", ::dlerror());
    return 2;
  }
  say("outcome", entry());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  const int sig = rest.empty() ? 0 : std::atoi(rest.front().c_str());
  if (mode == "term-handler") {
    return termHandler(sig);
  }
  if (mode == "term-default") {
    return termDefault();
  }
  if (mode == "term-ignored") {
    return termIgnored();
  }
  if (mode == "term-blocked") {
    return termBlocked();
  }
  if (mode == "chld-handler") {
    return chldHandler();
  }
  if (mode == "chld-ignored") {
    return chldIgnored(rest);
  }
  if (mode == "folders") {
    return folders(rest);
  }
  if (mode == "interrupt") {
    return interrupt(sig);
  }
  if (mode == "plugin" && !rest.empty()) {
    return plugin(rest.front().c_str());
  }
  std::fprintf(stderr, "host: unknown mode %s\n", mode.c_str());
  return 2;
}
