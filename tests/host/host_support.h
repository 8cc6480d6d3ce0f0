// What the host programs share. Each links the library the way a service
// would: it calls GenerateProtos from worker threads while it has signal
// handlers, descriptors and children of its own, and is built without
// exceptions, as some services are. Each program holds the modes of one
// theme, listed at its top; main, here, runs the mode named first with the
// arguments after it. Each mode prints "key value" lines for the test to
// check; a mode in which the host is meant to end by a signal prints
// "returned" only if it did not.
//
// The protoc it finds is the stand-in, which the test puts along PATH;
// FAKE_PROTOC_START_MARK names the file it creates once it runs.
#ifndef DREVIK_TESTS_HOST_SUPPORT_H
#define DREVIK_TESTS_HOST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "descriptors.h"
#include "drevik.h"

namespace host {

using testing_support::openDescriptors;

// A mode's arguments, those after its name.
struct Args {
  std::vector<std::string> rest;
  [[nodiscard]] const char* first() const { return rest.empty() ? "" : rest.front().c_str(); }
  [[nodiscard]] int number() const { return std::atoi(first()); }
};
using Mode = std::function<int(const Args&)>;
using Modes = std::map<std::string, Mode>;

// A mode that takes no argument.
inline Mode noArgs(int (*run)()) {
  return [run](const Args& /*args*/) { return run(); };
}

// The program's modes by name; each program defines its own.
Modes modes();

// "ok", or the failure's step, status and signal.
std::string describe(const drevik::Outcome& o);
// Prints the line "key value" at once.
void say(const std::string& key, const std::string& value);
bool exists(const char* path);
// "outcomes A: 3; B: 1", each outcome with how often it came.
void sayCounts(const std::map<std::string, int>& outcomes);

// The pid the stand-in wrote into its record, "record" in `folder`.
pid_t protocPid(const std::string& folder = ".");
// Waits until the host's child `pid` is stopped, as waitid tells it
// without taking the report (/proc may be hidden).
void awaitStopped(pid_t pid);
// Waits for protoc to run; a protoc that never starts ends the host at
// once, rather than leaving the test to its timeout.
void awaitStart();
// "reaped" once the call has reaped its protoc, else how it stands.
std::string protocState(pid_t pid);
// Whether each of `pids` is gone, reaped by someone.
bool allGone(const std::vector<pid_t>& pids);
long msSince(std::chrono::steady_clock::time_point start);

void setAction(int sig, void (*handler)(int), int flags = 0);
// Blocks `sig` in the calling thread; the set of it alone.
sigset_t blockInThisThread(int sig);
void setInfoAction(int sig, void (*handler)(int, siginfo_t*, void*), int flags);

// Keeps what each SIGCHLD says, reaping nothing.
void hearChildren();
// How many SIGCHLDs named `pid`.
int timesHeard(pid_t pid);
// "killed 9", "exited 3" and the like, as SIGCHLD told of `pid`; "unheard"
// when none did.
std::string howChildEnded(pid_t pid);

// A handler that counts in `handled` how often it ran, and notes whether
// protoc had ended by then (`endedFirst`) and whether the host had set
// `calling` (`duringCall`).
void onTermination(int sig);
extern std::atomic<int> handled;
extern std::atomic<bool> endedFirst;
extern std::atomic<bool> calling;
extern std::atomic<bool> duringCall;

}  // namespace host

#endif  // DREVIK_TESTS_HOST_SUPPORT_H
