// A host program of the tests, with what host_support.h shares.
// Stops requested through the call's stop token: before the call, while
// protoc runs, as it ends, and with a signal beside.
//
//   host stop                a stop requested once protoc runs
//   host stop-early          a stop requested before the call
//   host late-stop N         N stops requested just as protoc ends (with
//                            LATE_STOP_AFTER_END set, once it has ended)
//   host stop-then-int-process
//                            a stop requested mid-call, then SIGINT, handled
//                            and blocked in every thread but the caller's,
//                            sent to the process
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "host_support.h"

namespace host {
namespace {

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
  blockInThisThread(SIGINT);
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

}  // namespace

Modes modes() {
  return {
      {"stop", noArgs(stop)},
      {"stop-early", noArgs(stopEarly)},
      {"late-stop", [](const Args& a) { return lateStop(a.number()); }},
      {"stop-then-int-process", noArgs(stopThenIntProcess)},
  };
}

}  // namespace host
