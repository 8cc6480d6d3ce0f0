// The library inside a host program: signals, children, descriptors,
// threads, cancellation, memory and stops. Each case runs the host
// program of tests/host/ that holds its mode (hostFor), in a process (and
// process group) of its own, since a signal may end it. The Host and
// HostMode cases run on each kernel of kernel.h (the current one, an old
// one and a sandbox); the HostOnce cases run once, under the restricted
// modes they name.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel.h"
#include "support.h"

namespace {

using testing_support::describe;
using testing_support::Finished;
using testing_support::TempDir;

// Whether `sig` is in the stand-in's signal set `key` ("SigIgn:" or
// "SigBlk:", a hex mask as /proc shows it).
bool inSet(const testing_support::Record& rec, const std::string& key, int sig) {
  return (std::stoul(rec.other.at(key), nullptr, 16) & (1UL << (sig - 1))) != 0;
}

// The host program that holds `mode`, one of host/host_*.cpp; "" when
// none does.
std::string hostFor(const std::string& mode) {
  static const std::pair<const char*, std::vector<std::string>> kPrograms[] = {
      {HOST_SIGNALS,
       {"termination-handler", "term-default", "term-ignored", "term-blocked", "sigint-process",
        "term-process-only-caller", "usr1-blocked-caller", "all-terminations", "slow-signal-thread",
        "call-cpu", "sigint-taken-meanwhile", "stop-latency", "handler-storm"}},
      {HOST_STOP, {"stop", "stop-early", "late-stop", "stop-then-int-process"}},
      {HOST_CHILDREN,
       {"chld-handler", "chld-nocldwait", "nocldwait-changed", "chld-ignored",
        "chld-ignored-midcall", "chld-count", "reaps-all", "pid-reuse", "reused-then-term",
        "pid-namespace", "folders", "plugin", "plugins"}},
      {HOST_FORKS, {"fork-storm", "prefork"}},
      {HOST_DESCRIPTORS,
       {"descriptors", "fd-storm", "many-descriptors", "far-descriptor", "no-descriptor-to-spare",
        "closed-streams", "no-room-above-streams", "held-while-waiting"}},
      {HOST_THREADS,
       {"cancel", "stop-while-cancelled", "cancel-anywhere", "cancel-interrupted", "oom",
        "oom-interrupted", "small-stack"}},
      {HOST_HINTS, {"found-interpreter", "cancel-in-hint"}},
  };
  for (const auto& [program, modes] : kPrograms) {
    if (std::find(modes.begin(), modes.end(), mode) != modes.end()) {
      return program;
    }
  }
  return "";
}

class HostBase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0); }

  // The host under the `restricted` mode given ("" for none), started
  // with `options`, and in a process group of its own.
  [[nodiscard]] Finished hostUnder(const std::string& mode, std::vector<std::string> args,
                                   const std::vector<std::string>& extraEnv = {},
                                   testing_support::Options options = {},
                                   std::string program = "") const {
    if (program.empty()) {
      program = hostFor(args.front());
    }
    args.insert(args.begin(), program);
    std::string run = program;
    if (!mode.empty()) {
      args.insert(args.begin(), {"restricted", mode});
      run = RESTRICTED;
    }
    options.newGroup = true;
    return testing_support::finish(
        testing_support::start(run, args, hostEnv(extraEnv), work.path(), options));
  }

  [[nodiscard]] std::vector<std::string> hostEnv(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {
        "PATH=" + bin.path(), "FAKE_PROTOC_RECORD=record", "FAKE_PROTOC_START_MARK=" + started,
        "FAKE_PROTOC_END_MARK=" + ended, "FAKE_PROTOC_EXIT_MARK=" + exited};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 public:
  // The host's "key value" lines.
  static std::map<std::string, std::string> said(const Finished& r) {
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t space = line.find(' ');
      out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
  }

 protected:
  [[nodiscard]] std::string folder(const std::string& name, int sleepMs) const {
    const std::string path = work / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
    testing_support::writeFile(path + "/sleep_ms", std::to_string(sleepMs));
    return path;
  }

  [[nodiscard]] testing_support::Record record() const {
    return testing_support::readRecord(work / "record");
  }

  TempDir bin;
  TempDir work;
  TempDir scratch;
  std::string started = scratch / "started";
  std::string ended = scratch / "ended";
  std::string exited = scratch / "exited";
};

// Each case on the current kernel, an old one and in a sandbox.
class Host : public HostBase, public ::testing::WithParamInterface<Kernel> {
 protected:
  [[nodiscard]] Finished host(std::vector<std::string> args,
                              const std::vector<std::string>& extraEnv = {}) const {
    return hostUnder(restrictedMode(GetParam()), std::move(args), extraEnv);
  }
};

// A protoc that holds, and lingers a little on a termination signal.
const std::vector<std::string> kHolding = {"FAKE_PROTOC_SLEEP_MS=20000",
                                           "FAKE_PROTOC_LINGER_MS=200"};

// Whether protoc started with `sig` in its signal set `key`.
struct ProtocSet {
  const char* key;  // "SigIgn:" or "SigBlk:"
  int sig;
  bool in;
};

// A mode of the host run with `env` beside the stand-in's own variables:
// it must end with exit status 0 and say each key's value exactly, and
// protoc must have started with each signal set as given.
struct HostCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> says;
  std::vector<ProtocSet> sets{};
  // Keys whose value, a count, may be at most the one given.
  std::vector<std::pair<std::string, int>> atMost{};
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

const HostCase kHostCases[] = {
    {"IgnoredSigtermIsLeftAloneForProtocToo",
     {"term-ignored"},
     {"FAKE_PROTOC_SLEEP_MS=300"},
     {{"outcome", "ok"}},
     {{"SigIgn:", SIGTERM, true}}},
    // The caller blocked SIGTERM: the call leaves one sent to its thread
    // alone, pending for that thread, and never passes it on to protoc.
    {"BlockedSigtermIsLeftPendingForTheCallingThread",
     {"term-blocked"},
     {"FAKE_PROTOC_SLEEP_MS=300", "FAKE_PROTOC_PENDING_MARK=protoc-pending"},
     {{"outcome", "ok"}, {"pending", "yes"}, {"protoc-pending", "none"}},
     {{"SigBlk:", SIGTERM, true}}},
    {"SigintToTheProcessIsTheHostsAtOnceAndItsDispositionStays",
     {"sigint-process"},
     {"FAKE_PROTOC_SLEEP_MS=1500"},
     {{"outcome", "ok"}, {"handled", "1"}, {"during-call", "yes"}, {"disposition", "ignored"}},
     {{"SigIgn:", SIGINT, false}}},
    {"SigtermToTheProcessThatOnlyTheCallerCouldTakeReachesProtoc",
     {"term-process-only-caller"},
     kHolding,
     {{"outcome", "exit status 0 signal 15"}, {"handled", "1"}, {"after-protoc", "yes"}}},
    // The host's child ends while only the calling thread can take
    // SIGCHLD: the host's handler interrupts the call's wait, which goes
    // on.
    {"HostHearsOfAndReapsItsOwnChild",
     {"chld-handler"},
     {"FAKE_PROTOC_SLEEP_MS=500"},
     {{"outcome", "ok"}, {"heard", "yes"}, {"reaped", "7"}}},
    {"NoCldWaitIsLeftAndProtocsStatusStillRead",
     {"chld-nocldwait"},
     {"FAKE_PROTOC_EXIT=0"},
     {{"outcome", "ok"}, {"flags", "kept"}}},
    // protoc is the host's child: its end raises SIGCHLD in the host, once
    // a call.
    {"ProtocsEndRaisesSigchldInTheHostOncePerCall",
     {"chld-count", "20"},
     {},
     {{"sigchld", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"}}},
    // A host that reaps any child takes protoc's status first, here for
    // certain: the call says it could not wait, with ECHILD, and reports
    // no other process's status.
    {"HostThatReapsAnyChildLeavesTheCallAWaitFailure",
     {"reaps-all"},
     {"FAKE_PROTOC_SLEEP_MS=100"},
     {{"host-reaped", "protoc"},
      {"outcome", "wait status 0 signal 0"},
      {"errnum", std::to_string(ECHILD)},
      {"description", "cannot wait for protoc: No child processes"}}},
    // A daemon's standard streams closed, and its logging thread writing
    // to 0, 1 and 2 all the while: none of the call's descriptors stays
    // there, so no record stops the call or takes the place of protoc's
    // standard error. The records that reached the pipe while its end sat
    // on one of them, on its way above 2, are dropped; only one written
    // in that very instant may still come before protoc's own lines.
    {"ClosedStandardStreamsGetNoneOfTheCallsDescriptors",
     {"closed-streams", "40"},
     {"FAKE_PROTOC_SLEEP_MS=150", "FAKE_PROTOC_EXIT=1", "FAKE_PROTOC_STDERR=from protoc\n"},
     {{"outcomes", "exit status 1 signal 0: 40"},
      {"open-while-waiting", "0"},
      {"streams", "closed"}},
     {},
     {{"mixed", 4}}},
    // Each descriptor the call holds as it waits is close-on-exec, also
    // each one made on a closed standard stream and moved above 2.
    {"EveryDescriptorHeldWhileWaitingIsCloseOnExec",
     {"held-while-waiting", "open"},
     kHolding,
     {{"inheritable", "none"}, {"outcome", "stopped status 0 signal 15"}}},
    {"EveryDescriptorMovedAboveTheClosedStreamsIsCloseOnExec",
     {"held-while-waiting", "closed"},
     kHolding,
     {{"inheritable", "none"}, {"outcome", "stopped status 0 signal 15"}}},
    // The host's handlers, for a signal sent to its process group all the
    // while, never run in the new process before its execve: where clone3
    // clears them that is the kernel's doing, elsewhere the child's own.
    {"HostsHandlersNeverRunInTheNewProcess",
     {"handler-storm", "40"},
     {"ASAN_OPTIONS=detect_leaks=0"},
     {{"in-child", "0"}}},
    // 1500 inheritable descriptors, more than two reads of /proc/self/fd
    // list, and one just below the soft limit: none reaches protoc, with
    // close_range or without it.
    {"ManyInheritableDescriptorsDoNotReachProtoc",
     {"many-descriptors"},
     {"FAKE_PROTOC_ONLY_STANDARD_STREAMS=1"},
     {{"outcome", "ok"}}},
    // A signal the calling thread blocked stays blocked for the whole
    // call: its handler runs only once the thread unblocks it.
    {"SignalTheCallerBlocksStaysBlockedThroughTheCall",
     {"usr1-blocked-caller"},
     {"FAKE_PROTOC_SLEEP_MS=300"},
     {{"outcome", "ok"}, {"handled", "1"}, {"during-call", "no"}},
     {{"SigBlk:", SIGUSR1, true}}},
    // The stop's callback runs in the requesting thread, whose pending
    // cancel must wait for that thread's own next cancellation point.
    {"StopRequestedByAThreadWithACancelPendingReturnsAndReachesProtoc",
     {"stop-while-cancelled"},
     kHolding,
     {{"request-returned", "yes"},
      {"requester", "cancelled"},
      {"outcome", "stopped status 0 signal 15"}}},
    // Past the wait, the call is no cancellation point: a cancel that
    // comes as the hint is made, which reads service.proto, is acted on
    // once the call has returned.
    {"CancelAsTheHintIsMadeWaitsForTheCallToReturn",
     {"cancel-in-hint"},
     {"FAKE_PROTOC_EXIT=1",
      "FAKE_PROTOC_STDERR=service.proto:1:1: Expected top-level statement (e.g. \"message\").\n"},
     {{"returned", "yes"}, {"hint", "editions"}, {"cancelled", "yes"}}},
    {"AllFourTerminationSignalsTakenAreRaisedAgain",
     {"all-terminations"},
     kHolding,
     {{"handled", "1,1,1,1"}}},
    {"NoCldWaitDroppedByTheHostMidCallStaysDropped",
     {"nocldwait-changed"},
     {"FAKE_PROTOC_SLEEP_MS=300"},
     {{"outcome", "ok"}, {"nocldwait", "dropped"}}},
    // A call unwound since it ran out of memory mid-wait kills protoc,
    // slow to end since it holds 512 MiB, and waits for it through the
    // signals that interrupt that wait: three rounds, which the sanitizer
    // builds run too.
    {"CallOutOfMemoryReapsProtocThroughInterruptions",
     {"oom-interrupted"},
     {"FAKE_PROTOC_SLEEP_MS=200", "FAKE_PROTOC_HOLD_MB=512",
      "FAKE_PROTOC_LATE_STDERR=written once the call can allocate nothing more, longer than any "
      "short string\n",
      "ASAN_OPTIONS=detect_leaks=0"},
     {{"outcomes", "setup status 0 signal 0 protoc reaped: 3"}}},
};

// Each case of kHostCases on each kernel.
class HostMode : public HostBase,
                 public ::testing::WithParamInterface<std::tuple<HostCase, Kernel>> {};

TEST_P(HostMode, Says) {
  const auto& [c, kernel] = GetParam();
  const Finished r = hostUnder(restrictedMode(kernel), c.args, c.env);
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  for (const auto& [key, value] : c.says) {
    EXPECT_EQ(s[key], value) << key << " in\n" << r.out;
  }
  for (const auto& [key, most] : c.atMost) {
    ASSERT_EQ(s.count(key), 1U) << key << " in\n" << r.out;
    EXPECT_LE(std::stoi(s[key]), most) << key << " in\n" << r.out;
  }
  for (const ProtocSet& set : c.sets) {
    const testing_support::Record rec = record();
    EXPECT_EQ(inSet(rec, set.key, set.sig), set.in)
        << "SIG" << sigabbrev_np(set.sig) << " in " << set.key << " " << rec.other.at(set.key);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, HostMode,
                         ::testing::Combine(::testing::ValuesIn(kHostCases), allKernels()),
                         [](const ::testing::TestParamInfo<HostMode::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  kernelLabel(std::get<1>(info.param));
                         });

TEST_P(Host, TerminationSignalToTheThreadReachesProtocThenTheHostsHandlerOnce) {
  for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ::unlink(started.c_str());
    ::unlink(ended.c_str());
    const Finished r = host({"termination-handler", std::to_string(sig)}, kHolding);
    ASSERT_EQ(describe(r.status), "exit 0") << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], "exit status 0 signal " + std::to_string(sig));
    EXPECT_EQ(s["handled"], "1");
    EXPECT_EQ(s["after-protoc"], "yes");
  }
}

TEST_P(Host, DefaultSigtermEndsTheHostOnceProtocHasEnded) {
  const Finished r = host({"term-default"}, kHolding);
  EXPECT_EQ(describe(r.status), "signal 15") << r.out << r.err;
  EXPECT_EQ(said(r).count("returned"), 0U) << r.out;
  EXPECT_TRUE(testing_support::exists(ended));
}

// Each call takes about its own protoc's time and SIGCHLD stays ignored:
// the host's own two children are reaped, as the kernel would have.
TEST_P(Host, IgnoredSigchldWithTwoCallsAtOnce) {
  const std::string fast = folder("fast", 300);
  const std::string slow = folder("slow", 1500);
  const Finished r = host({"chld-ignored", fast, slow});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  int fastMs = -1;
  int slowMs = -1;
  ASSERT_EQ(std::sscanf(s[fast].c_str(), "ok ms %d", &fastMs), 1) << s[fast];
  ASSERT_EQ(std::sscanf(s[slow].c_str(), "ok ms %d", &slowMs), 1) << s[slow];
  EXPECT_GE(fastMs, 300);
  EXPECT_GE(slowMs, 1500);
  EXPECT_LT(fastMs, slowMs);
  // While the calls wait, SIGCHLD is at its default, and the host's own
  // children wait as zombies; once the last has ended, neither.
  EXPECT_EQ(s["sigchld-during"], "default");
  EXPECT_EQ(s["own-child-during"], "zombie");
  EXPECT_EQ(s["sigchld"], "ignored");
  EXPECT_EQ(s["own-child"], "gone");
  EXPECT_FALSE(inSet(testing_support::readRecord(fast + "/record"), "SigIgn:", SIGCHLD));
}

// Ignored across the host's own execve, SIGCHLD's flags lack the
// SA_RESTORER that glibc adds: still ignored, and still handled so.
TEST_P(Host, IgnoredSigchldInheritedAcrossExec) {
  const std::string fast = folder("fast", 300);
  const std::string slow = folder("slow", 600);
  const Finished r =
      hostUnder(restrictedMode(GetParam()), {"chld-ignored", "inherited", fast, slow}, {},
                {.ignore = {SIGCHLD}});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s[fast].rfind("ok ms ", 0), 0U) << s[fast];
  EXPECT_EQ(s[slow].rfind("ok ms ", 0), 0U) << s[slow];
  EXPECT_EQ(s["sigchld-during"], "default");
  EXPECT_EQ(s["sigchld"], "ignored");
  EXPECT_EQ(s["own-child"], "gone");
}

// Each copy counts only its own calls: the first to end sets SIGCHLD back
// to ignored under the second, whose protoc's status the kernel then
// discards. The second must say so.
TEST_P(Host, TwoCopiesOfTheLibraryWithSigchldIgnored) {
  const std::string a = folder("a", 300);
  const std::string b = folder("b", 1500);
  const Finished r = host({"plugins", PLUGIN_A, PLUGIN_B, a, b});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["first"], "ok");
  EXPECT_EQ(s["second"],
            "wait: cannot wait for protoc: its status was discarded, since SIGCHLD is ignored in "
            "this process: No child processes");
  // The host's two children that ended while the first call waited are
  // reaped when it ends, as the kernel would have.
  EXPECT_EQ(s["own-children"], "gone");
}

TEST_P(Host, CallsInFoldersAtOnceLeaveTheHostsDirectory) {
  std::vector<std::string> args = {"folders"};
  for (const char* name : {"a", "b", "c", "d"}) {
    args.push_back(folder(name, 200));
  }
  const Finished r = host(args);
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["cwd"], "unchanged");
  for (std::size_t i = 1; i < args.size(); ++i) {
    EXPECT_EQ(s[args[i]].rfind("ok ms ", 0), 0U) << s[args[i]];
    EXPECT_EQ(testing_support::readRecord(args[i] + "/record").cwd, args[i]);
  }
}

TEST_P(Host, HostsInheritableDescriptorsDoNotReachProtoc) {
  const Finished r = host({"descriptors"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
  testing_support::expectStandardStreamsOnly(record());
}

TEST_P(Host, CancelledCallKillsAndReapsProtoc) {
  const Finished r = host({"cancel"}, kHolding);
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s.count("returned"), 0U);
  EXPECT_EQ(s["cancelled"], "yes");
  EXPECT_EQ(s["protoc"], "reaped");
  // Killed at once, not left to its 20 s.
  EXPECT_EQ(s["protoc-ended"], "killed 9");
  EXPECT_LT(std::stoi(s["ms"]), 1000);
  EXPECT_FALSE(testing_support::exists(ended));
}

// In a host built without exceptions, every allocation of a call that
// could fail is made to, one at a time.
TEST_P(Host, RunningOutOfMemoryAnywhereIsAnErrorAndLeavesNothingBehind) {
  const Finished r = host({"oom"}, {"FAKE_PROTOC_STDERR_BYTES=300000", "FAKE_PROTOC_EXIT=1"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_GT(std::stoi(s["allocations"]), 5);
  EXPECT_EQ(s["enomem"], s["allocations"]);
  EXPECT_EQ(s["other"], "0");
  EXPECT_EQ(s["last"], "exit status 1 signal 0");
  EXPECT_EQ(s["children"], "none");
  EXPECT_EQ(s["descriptors"], "same");
}

TEST_P(Host, StopSendsSigtermThenSigkill) {
  // The one form of step stopped, as for a stop before the call: what
  // became of protoc, then why.
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string outcome;
    std::string description;
    int minMs;
  } cases[] = {
      {"protoc obeys SIGTERM", kHolding, "stopped status 0 signal 15",
       "protoc was ended by signal 15 (SIGTERM): a stop was requested", 0},
      {"protoc ignores SIGTERM",
       {"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_IGNORE_TERM=1"},
       "stopped status 0 signal 9",
       "protoc was ended by signal 9 (SIGKILL): a stop was requested",
       2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(started.c_str());
    const Finished r = host({"stop"}, c.env);
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], c.outcome);
    EXPECT_EQ(s["description"], c.description);
    EXPECT_GE(std::stoi(s["ms"]), c.minMs);
    EXPECT_LT(std::stoi(s["ms"]), 15000);
  }
}

// With the stop's SIGKILL 2 s away and a SIGINT's grace of 50 ms running
// at once, the wait wakes for the sooner: SIGINT reaches protoc, which
// ignores SIGTERM, long before the SIGKILL would.
TEST_P(Host, GraceRunsOutWhileTheStopsSigkillIsFar) {
  const Finished r =
      host({"stop-then-int-process"}, {"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_IGNORE_TERM=1"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "stopped status 0 signal 2");
  EXPECT_EQ(s["handled"], "1");
  EXPECT_LT(std::stoi(s["ms"]), 1500);
}

// A protoc stopped by SIGSTOP acts on nothing until continued: the stop
// and a termination signal passed on both reach it, long before the SIGKILL.
TEST_P(Host, AStoppedProtocStillEnds) {
  std::vector<std::string> stopped = kHolding;
  stopped.emplace_back("FAKE_PROTOC_STOP_SELF=1");
  Finished r = host({"stop"}, stopped);
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "stopped status 0 signal 15");
  EXPECT_LT(std::stoi(s["ms"]), 1500);
  ::unlink(started.c_str());
  r = host({"termination-handler", std::to_string(SIGTERM)}, stopped);
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "exit status 0 signal 15");
}

// A stop that comes as protoc ends: an exit 0 is success, and a failure
// that came before the stop is reported as protoc's own.
TEST_P(Host, StopAsProtocEndsReportsWhatProtocDid) {
  // LeakSanitizer's check at the stand-in's exit would make its end slow.
  Finished r =
      host({"late-stop", "300"}, {"FAKE_PROTOC_IGNORE_TERM=1", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcomes"], "ok: 300");
  r = host({"late-stop", "100"}, {"FAKE_PROTOC_IGNORE_TERM=1", "FAKE_PROTOC_EXIT=3",
                                  "LATE_STOP_AFTER_END=1", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcomes"], "exit status 3 signal 0: 100");
}

// Another thread forks workers that never exec, one a millisecond: each
// call still ends within its protoc's time, a stop reaches protoc, and a
// failed start is reported with its reason.
TEST_P(Host, AHostThatForksAllTheWhile) {
  TempDir broken;
  testing_support::writeFile(broken / "protoc", "#!/nonexistent/interpreter\n", 0755);
  const Finished r = host({"fork-storm", broken.path()});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  int slowest = -1;
  ASSERT_EQ(std::sscanf(s["calls"].c_str(), "ok slowest %d", &slowest), 1) << s["calls"];
  EXPECT_LT(slowest, 1000);
  ASSERT_EQ(std::sscanf(s["stops"].c_str(), "stopped status 0 signal 15 slowest %d", &slowest), 1)
      << s["stops"];
  EXPECT_LT(slowest, 1500);
  EXPECT_EQ(s["failed-start"], "start status 0 signal 0 errnum " + std::to_string(ENOENT));
  EXPECT_EQ(s["failed-start-description"],
            "cannot start " + broken.path() +
                "/protoc: its interpreter /nonexistent/interpreter: No such file or directory");
}

TEST_P(Host, StopRequestedBeforeTheCallStartsNothing) {
  const Finished r = host({"stop-early"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "stopped status 0 signal 0");
  EXPECT_EQ(s["description"], "protoc was not started: a stop was requested");
  EXPECT_FALSE(testing_support::exists(work / "record"));
}

TEST_P(Host, SharedLibraryLinkingTheLibraryWorks) {
  const Finished r = host({"plugin", PLUGIN_A});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
  EXPECT_TRUE(testing_support::exists(work / "record"));
}

// The host's pid namespace for its children has protoc as its pid 1,
// which sees no parent (getppid() is 0) and must run all the same, as
// posix_spawnp's child does; once it has ended the namespace takes no
// other process, and the second call fails to make one.
TEST_P(Host, ProtocRunsAsPidOneOfTheHostsPidNamespace) {
  // LeakSanitizer's tracer would be a child in the namespace too.
  const Finished r = host({"pid-namespace"}, {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  if (s.count("unshare") != 0) {
    GTEST_SKIP() << "no pid namespace to be had here: " << s["unshare"];
  }
  EXPECT_EQ(s["first"], "ok");
  EXPECT_EQ(record().other["pid"], "1");
  EXPECT_EQ(s["second"], "start status 0 signal 0 errnum " + std::to_string(ENOMEM));
}

// A script found through PATH's relative entry "bin" in the call's folder
// names its own missing interpreter, not that of the host's bin/protoc.
TEST_P(Host, AMissingInterpreterIsTheOneOfTheFileFound) {
  ASSERT_EQ(::mkdir((work / "bin").c_str(), 0755), 0);
  testing_support::writeFile(work / "bin/protoc", "#!/other/shell\n", 0755);
  ASSERT_EQ(::mkdir((work / "w3").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((work / "w3/bin").c_str(), 0755), 0);
  testing_support::writeFile(work / "w3/bin/protoc", "#!/nonexistent/interp\n", 0755);
  const Finished r = host({"found-interpreter", "w3"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "start status 0 signal 0");
  EXPECT_EQ(
      s["description"],
      "cannot start bin/protoc: its interpreter /nonexistent/interp: No such file or directory");
}

// A thread making calls is cancelled at a random moment, round after
// round: anywhere in a call, or between two. The host lives on, and each
// time protoc is killed and reaped, no descriptor is left open, and
// SIGCHLD and the thread's signal mask, cancel state and cancel type are
// as they were. A thread that disabled cancellation is cancelled only
// once it enables it again, after two more calls.
TEST_P(Host, CancellingACallingThreadAtAnyMomentLeavesNothingChanged) {
  const struct {
    const char* sigchld;
    const char* cancellation;
  } cases[] = {{"default", "enabled"}, {"ignored", "enabled"}, {"default", "disabled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sigchld) + ", cancellation " + c.cancellation);
    const Finished r = host({"cancel-anywhere", "300", c.sigchld, c.cancellation});
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    auto s = said(r);
    EXPECT_EQ(s["rounds"], "300") << r.out;
    EXPECT_GT(std::stoi(s["cancelled"]), 290) << r.out;
    // Some cancels came after whole calls. How many depends on the
    // machine: a loaded one makes calls slower than the first one timed
    // (10 of 300 rounds seen under the sanitizers at 12 jobs).
    EXPECT_GT(std::stoi(s["calls"]), 0) << r.out;
    EXPECT_EQ(s["failed"], "0") << r.out;
    EXPECT_EQ(s["cancel-state-changed"], "0") << r.out;
    // A caller that disabled cancellation is never cancelled in a call.
    EXPECT_EQ(s["cancelled-in-call"], "0") << r.out;
    EXPECT_EQ(s["masks-changed"], "0") << r.out;
    EXPECT_EQ(s["children-left"], "0") << r.out;
    EXPECT_EQ(s["descriptors-changed"], "0") << r.out;
    EXPECT_EQ(s["sigchld-changed"], "0") << r.out;
    EXPECT_EQ(s["main-mask"], "same") << r.out;
  }
}

// A pre-fork server that ignores SIGCHLD forks workers, without exec,
// while its calls wait: each worker finds SIGCHLD ignored, as the server
// set it, so that the kernel reaps its children, and its own calls work.
TEST_P(Host, WorkersForkedDuringACallGetTheHostsSigchldBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes (GCC 12's) do not hold their allocator's
  // locks across fork: a worker that allocates (as a call does) can hang
  // in its first allocation, on a lock one of the server's threads held.
  const std::vector<std::string> args = {"prefork", "150", "no-call"};
  const std::string each = "ignored reaped";
#else
  const std::vector<std::string> args = {"prefork", "150"};
  const std::string each = "ignored reaped call ok ignored reaped";
#endif
  const Finished r = host(args, {"FAKE_PROTOC_SLEEP_MS=20"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_GT(std::stoi(s["forked-during-call"]), 75) << r.out;
  EXPECT_EQ(s["stuck"], "0") << r.out;
  EXPECT_EQ(s["outcomes"], each + ": 150") << r.out;
  EXPECT_EQ(s["server"].rfind("ok: ", 0), 0U) << s["server"];
  EXPECT_EQ(s["server"].find(';'), std::string::npos) << s["server"];
  EXPECT_EQ(s["sigchld"], "ignored");
}

// With fewer descriptors to spare than a call needs, the call fails as
// drevik's own, at `setup`; with just too few for the pidfd as well,
// protoc starts without one.
void expectNoPidfdIsNoFailure(const Finished& r) {
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  std::map<std::string, std::string> s = HostBase::said(r);
  ASSERT_EQ(s.count("skip"), 0U) << s["skip"];
  bool started = false;
  for (int spare = 0; spare <= 10; ++spare) {
    const std::string& got = s["spare-" + std::to_string(spare)];
    SCOPED_TRACE("spare " + std::to_string(spare) + ": " + got);
    if (started) {
      EXPECT_EQ(got, "ok");
    } else if (got != "ok") {
      EXPECT_EQ(got, "setup Too many open files");
    }
    started = started || got == "ok";
  }
  EXPECT_TRUE(started) << r.out;
}

TEST_P(Host, NoDescriptorToSpareForThePidfdStillStartsProtoc) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe, and with no
  // descriptor to spare reports an error that is not there.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  expectNoPidfdIsNoFailure(host({"no-descriptor-to-spare"}));
}

// A protoc that runs the real one as its child and waits for it, with no
// exec: the stop's SIGTERM, and the SIGKILL of a cancelled call, sent to
// protoc's process group, end the real one too.
TEST_P(Host, StopAndCancelReachWhatProtocStarted) {
  ASSERT_EQ(::unlink((bin / "protoc").c_str()), 0);
  testing_support::writeWrapperProtoc(bin / "protoc", FAKE_PROTOC);
  const struct {
    const char* mode;
    const char* key;
    const char* says;
  } cases[] = {{"stop", "outcome", "stopped status 0 signal 15"}, {"cancel", "cancelled", "yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::unlink(started.c_str());
    const Finished r = host({c.mode}, {"FAKE_PROTOC_SLEEP_MS=20000"});
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    EXPECT_EQ(said(r)[c.key], c.says);
    const int real = std::stoi(record().other.at("pid"));
    EXPECT_TRUE(testing_support::awaitGone(real, 5000))
        << "the real protoc, " << real << ", runs on";
    ::kill(real, SIGKILL);
  }
}

// With 0, 1 and 2 closed and no descriptor above them to spare, the
// call's first descriptor cannot be moved off the standard streams:
// drevik's own failure, said as it is, and nothing left on them.
TEST_P(Host, NoRoomAboveTheClosedStreamsIsSaidAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe, and with no
  // descriptor to spare reports an error that is not there.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  const Finished r = host({"no-room-above-streams"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  ASSERT_EQ(s.count("skip"), 0U) << s["skip"];
  EXPECT_EQ(s["outcome"], "setup status 0 signal 0");
  EXPECT_EQ(s["description"], "cannot move a signalfd: Too many open files");
  EXPECT_EQ(s["streams"], "closed");
}

INSTANTIATE_TEST_SUITE_P(Kernels, Host, allKernels(), kernelName);

using HostOnce = HostBase;

// Each newer call a sandbox may refuse with EPERM, and setpgid, one at a
// time: a stop and a termination signal still reach protoc, which still gets no descriptor
// of the host's. glibc starts no thread where clone3 is refused with
// EPERM (it falls back only on ENOSYS), so there the host calls from its
// one thread.
TEST_F(HostOnce, EachRefusalFallsBack) {
  for (const char* mode : {"eperm-clone3", "eperm-clone-pidfd", "eperm-close-range",
                           "eperm-pidfd-signal", "eperm-waitid-pidfd", "eperm-setpgid"}) {
    SCOPED_TRACE(mode);
    Finished r = hostUnder(mode, {"descriptors"});
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    EXPECT_EQ(said(r)["outcome"], "ok");
    EXPECT_EQ(record().fds.size(), 3U) << ::testing::PrintToString(record().fds);
    if (std::string(mode) == "eperm-clone3") {
      continue;
    }
    ::unlink(started.c_str());
    r = hostUnder(mode, {"stop"}, kHolding);
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], "stopped status 0 signal 15");
    EXPECT_LT(std::stoi(s["ms"]), 1500);
    ::unlink(started.c_str());
    r = hostUnder(mode, {"termination-handler", std::to_string(SIGTERM)}, kHolding);
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    EXPECT_EQ(said(r)["outcome"], "exit status 0 signal 15");
  }
}

// The older clone path, with CLONE_PIDFD: no descriptor for the pidfd is
// no failure there either.
TEST_F(HostOnce, NoDescriptorToSpareForThePidfdOnTheOlderClonePath) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe, and with no
  // descriptor to spare reports an error that is not there.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  expectNoPidfdIsNoFailure(hostUnder("eperm-clone3", {"no-descriptor-to-spare"}));
}

// Where close_range is missing or refused, the child closes what it holds
// itself: a descriptor another thread opens meanwhile never reaches
// protoc.
TEST_F(HostOnce, DescriptorsOpenedMeanwhileDoNotLeakWithoutCloseRange) {
  for (const char* mode : {"old-kernel", "eperm-close-range"}) {
    SCOPED_TRACE(mode);
    const Finished r = hostUnder(mode, {"fd-storm", "300"});
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    EXPECT_EQ(said(r)["outcomes"], "ok: 300");
  }
}

// A sandbox that kills the process, or raises SIGSYS, on close_range
// rather than refusing it: the new process that dies there is started
// again, and protoc runs with its three streams alone. Where listing
// /proc/self/fd kills too, it is started a third time and closes what
// poll finds open; that protoc is a script, since the stand-in lists its
// descriptors itself.
TEST_F(HostOnce, SandboxThatKillsOnCloseRangeStillRunsProtoc) {
  for (const char* mode : {"kill-close-range", "kill-thread-close-range", "trap-close-range"}) {
    SCOPED_TRACE(mode);
    const Finished r = hostUnder(mode, {"descriptors"});
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    EXPECT_EQ(said(r)["outcome"], "ok");
    testing_support::expectStandardStreamsOnly(record());
  }
  ASSERT_EQ(::unlink((bin / "protoc").c_str()), 0);
  testing_support::writeFile(
      bin / "protoc",
      "#!/bin/sh\nfor fd in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$fd ] && exit 9; done\nexit 0\n",
      0755);
  // LeakSanitizer lists the host's threads at its exit, by getdents64.
  const Finished r =
      hostUnder("kill-close-range,kill-getdents", {"descriptors"}, {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
}

// A new process that a signal ends before its execve never ran protoc:
// the call's own failure, at step setup, naming the signal and the step
// it was in, not protoc's end.
TEST_F(HostOnce, NewProcessKilledBeforeItsExecveIsTheCallsOwnFailure) {
  ASSERT_EQ(::mkdir((work / "w").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((work / "w/bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(FAKE_PROTOC, (work / "w/bin/protoc").c_str()), 0);
  const Finished r = hostUnder("kill-chdir", {"found-interpreter", "w"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "setup status 0 signal 31");
  EXPECT_EQ(s["description"],
            "cannot prepare the process for protoc: signal 31 (SIGSYS) ended it while entering "
            "its folder (chdir)");
  EXPECT_FALSE(testing_support::exists(work / "w/record"));
}

// In a pid namespace of its own, where the host can steer which pid comes
// next: the host's handler reaps protoc with waitpid(-1) and the host at
// once starts a worker with protoc's pid, which exits 42. No call may
// take the worker for protoc, nor take the worker's status from the host.
TEST_F(HostOnce, AReusedPidIsNeverTakenForProtoc) {
  std::vector<std::string> args = {"unshare", "--pid", "--fork", "--mount-proc"};
  if (::geteuid() != 0) {
    args.insert(args.begin() + 1, {"--user", "--map-root-user"});
  }
  args.insert(args.end(), {hostFor("pid-reuse"), "pid-reuse", "50"});
  const Finished r = testing_support::finish(
      testing_support::start("/usr/bin/unshare", args, hostEnv({}), work.path()));
  if (describe(r.status) != "exit 0" && r.err.rfind("unshare:", 0) == 0) {
    GTEST_SKIP() << "no pid namespace to be had here: " << r.err;
  }
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_GT(std::stoi(s["reused"]), 0) << "no worker got protoc's pid: " << r.out;
  EXPECT_EQ(s["lost"], "0");
  EXPECT_EQ(s["outcomes"].find("42"), std::string::npos) << s["outcomes"];
}

// A SIGINT to the process that a host thread takes in the very instant
// the call, its grace over, takes it: the call finds none and goes on to
// protoc's end, never waiting for another.
TEST_F(HostOnce, ASignalTakenByTheHostJustBeforeTheCallDoesNotHoldTheCall) {
  const Finished r =
      hostUnder("hold-sigtimedwait", {"sigint-taken-meanwhile"}, {"FAKE_PROTOC_SLEEP_MS=1000"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["taken"], "by the host");
  EXPECT_EQ(s["outcome"], "ok");
}

// The host reaps protoc behind the call's back and gives its pid to a
// worker, and then a SIGTERM comes for the call to pass on: by the pidfd,
// which names the reaped protoc alone, it reaches no one, least of all
// the worker.
TEST_F(HostOnce, ASignalPassedOnNeverReachesTheProcessThatGotProtocsPid) {
  std::vector<std::string> args = {"unshare", "--pid", "--fork", "--mount-proc"};
  if (::geteuid() != 0) {
    args.insert(args.begin() + 1, {"--user", "--map-root-user"});
  }
  args.insert(args.end(), {hostFor("reused-then-term"), "reused-then-term"});
  const Finished r = testing_support::finish(testing_support::start(
      "/usr/bin/unshare", args, hostEnv({"FAKE_PROTOC_SLEEP_MS=100"}), work.path()));
  if (describe(r.status) != "exit 0" && r.err.rfind("unshare:", 0) == 0) {
    GTEST_SKIP() << "no pid namespace to be had here: " << r.err;
  }
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  ASSERT_EQ(s["reused"], "yes") << r.out;
  EXPECT_EQ(s["outcome"], "wait status 0 signal 0");
  EXPECT_EQ(s["handled"], "1");
  EXPECT_EQ(s["worker"], "exit 42");
}

// The command in a pid namespace made for its children: its protoc runs
// as the namespace's pid 1; once a first process there has ended, no
// process can be made, which is drevik's own failure, 125.
TEST_F(HostOnce, TheCommandInAPidNamespace) {
  const std::vector<std::string> unshare = {"unshare",           "--pid",    "--", "/bin/sh", "-c",
                                            "$1 && exec \"$0\"", DREVIK_TOOL};
  const struct {
    const char* what;
    const char* before;
    const char* status;
    const char* err;
  } cases[] = {
      {"protoc the first process", ":", "exit 0", ""},
      {"protoc after another", "/bin/true", "exit 125",
       "drevik: cannot create a process for protoc: Cannot allocate memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = unshare;
    args.emplace_back(c.before);
    if (::geteuid() != 0) {
      args.insert(args.begin() + 1, {"--user", "--map-root-user"});
    }
    const Finished r = testing_support::run("/usr/bin/unshare", args,
                                            hostEnv({"ASAN_OPTIONS=detect_leaks=0"}), work.path());
    if (describe(r.status) != "exit 0" && r.err.rfind("unshare:", 0) == 0) {
      GTEST_SKIP() << "no pid namespace to be had here: " << r.err;
    }
    EXPECT_EQ(describe(r.status), c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// Neither close_range nor /proc, and descriptors above the soft limit
// the host calls with: none reaches protoc, and the host's limit stays.
// With /proc, the child's listing of 500 descriptors and more.
TEST_F(HostOnce, NoDescriptorReachesProtocWhateverTheLimits) {
  for (const char* mode :
       {"eperm-close-range", "old-kernel", "eperm-close-range,no-proc", "old-kernel,no-proc"}) {
    SCOPED_TRACE(mode);
    const Finished r = hostUnder(mode, {"far-descriptor"});
    if (describe(r.status) == "exit 77") {
      GTEST_SKIP() << r.out;
    }
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    auto s = said(r);
    if (s.count("hard-limit") != 0) {
      GTEST_SKIP() << "a hard RLIMIT_NOFILE of " << s["hard-limit"] << " leaves no fd 5000";
    }
    EXPECT_EQ(s["outcome"], "ok");
    EXPECT_EQ(s["soft-limit"], "1024");
    EXPECT_EQ(record().other["nofile"], "1024");
  }
}

// The smallest thread stack there is, with the release build's inlining
// too, and a failing call that needs its diagnostics and a hint.
TEST_F(HostOnce, CallOnTheSmallestThreadStack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime wants more than 900 KiB of a thread's stack.
  GTEST_SKIP() << "the sanitizer's runtime needs a stack of its own size";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's redzones and runtime need more, as drevik.h says.
  const std::string kib = "32";
#else
  const std::string kib = std::to_string(PTHREAD_STACK_MIN / 1024);
#endif
  for (const char* program : {HOST_THREADS, HOST_OPTIMIZED}) {
    SCOPED_TRACE(program);
    Finished r = hostUnder("", {"small-stack", kib}, {}, {}, program);
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    EXPECT_EQ(said(r)["outcome"], "ok");
    r = hostUnder("", {"small-stack", kib},
                  {"FAKE_PROTOC_EXIT=1",
                   "FAKE_PROTOC_STDERR=protoc-gen-go: program not found or is not executable\n"},
                  {}, program);
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], "exit status 1 signal 0");
    EXPECT_EQ(s["hint"], "given");
    EXPECT_NE(s["diagnostics"], "0");
  }
}

// --- Host states in which a small slip in the start, the wait or the
// SIGCHLD bookkeeping shows.

// Ignored by the host while a call waits, SIGCHLD is ignored when the
// next call starts its protoc: only the child's own reset gives that
// protoc SIGCHLD at its default.
TEST_P(Host, SigchldIgnoredMidCallIsStillDefaultForTheNextProtoc) {
  const std::string slow = folder("slow", 600);
  const std::string next = folder("next", 0);
  const Finished r = host({"chld-ignored-midcall", slow, next});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  const testing_support::Record rec = testing_support::readRecord(next + "/record");
  ASSERT_EQ(rec.other.count("SigIgn:"), 1U) << r.out;
  EXPECT_FALSE(inSet(rec, "SigIgn:", SIGCHLD)) << rec.other.at("SigIgn:");
}

// A SIGINT to the process that a host thread takes 10 ms later at most:
// the host's, within the call's grace, and the call does not spin
// meanwhile.
TEST_P(Host, SigintTheHostTakesLateIsStillTheHosts) {
  const Finished r = host({"slow-signal-thread"}, {"FAKE_PROTOC_SLEEP_MS=600"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["taken"], "1");
  EXPECT_LT(std::stol(s["cpu-ms"]), 200) << "the call spun while it waited";
}

// A protoc that closes its standard error and runs on for 1 s: the
// pipe's end is the pipe's end, never polled again, and the call does not
// spin while protoc runs; its end, which no pipe's end tells now, is seen
// (without a pidfd, by looking now and then).
TEST_P(Host, StandardErrorClosedEarlyIsNotPolledAgain) {
  const Finished r =
      host({"call-cpu"}, {"FAKE_PROTOC_STDERR=before closing\n", "FAKE_PROTOC_CLOSE_STDERR=1",
                          "FAKE_PROTOC_SLEEP_MS=1000", "FAKE_PROTOC_EXIT=1"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  ASSERT_EQ(s["outcome"], "exit status 1 signal 0");
  EXPECT_LT(std::stol(s["cpu-ms"]), 200) << "the call spun while it waited";
}

// A termination signal sent to the calling thread is the call's at once: no
// grace, which is for one sent to the whole process.
TEST_P(Host, TerminationSignalToTheThreadReachesProtocWithoutAGrace) {
  const Finished r = host({"stop-latency"}, {"FAKE_PROTOC_SLEEP_MS=20000"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s.count("outcome"), 0U) << r.out;
  EXPECT_LT(std::stol(s["fastest-ms"]), 30) << "the grace is 50 ms";
}

// The wait for a killed protoc, slow to end since it holds 512 MiB, goes
// on through the signals that interrupt it: five rounds.
TEST_P(Host, CancelledCallReapsProtocThroughInterruptions) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime aborts on a cancelled thread's unwinding";
#endif
#if defined(__SANITIZE_THREAD__) && !defined(__clang__) && __GNUC__ >= 14
  // GCC 12's runtime holds; a program without drevik, a thread cancelled
  // in poll and signalled while it unwinds, fails GCC 14's alike.
  GTEST_SKIP() << "GCC " << __GNUC__ << "'s ThreadSanitizer runtime fails its own check "
               << "(thr->slot) on a signal to a thread unwinding from a cancelled call";
#endif
  const Finished r =
      host({"cancel-interrupted"}, {"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_HOLD_MB=512"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcomes"], "cancelled protoc reaped: 5");
}

// Without /proc, as in a container that does not mount it, and without
// close_range, the child closes every descriptor up to the soft
// RLIMIT_NOFILE: none of the host's below it reaches protoc.
TEST_F(HostOnce, DescriptorsUpToTheSoftLimitDoNotReachProtocWithoutProc) {
  std::vector<std::string> args = {"unshare", "--mount"};
  if (::geteuid() != 0) {
    args.insert(args.begin() + 1, {"--user", "--map-root-user"});
  }
  // An empty /proc but for the file where the sanitizers' runtime reads
  // its options, which turn off LeakSanitizer: it needs /proc.
  args.insert(args.end(),
              {"/bin/sh", "-c",
               "/usr/bin/mount -t tmpfs none /proc && /usr/bin/mkdir /proc/self && printf "
               "'ASAN_OPTIONS=detect_leaks=0\\000' >/proc/self/environ && exec \"$@\"",
               "sh", RESTRICTED, "old-kernel", HOST_DESCRIPTORS, "many-descriptors"});
  const Finished r = testing_support::finish(testing_support::start(
      "/usr/bin/unshare", args, hostEnv({"FAKE_PROTOC_ONLY_STANDARD_STREAMS=1"}), work.path()));
  if (describe(r.status) != "exit 0" &&
      (r.err.rfind("unshare:", 0) == 0 || r.err.find("mount:") != std::string::npos)) {
    GTEST_SKIP() << "no mount namespace to be had here: " << r.err;
  }
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
}

// The host is killed just as its new process starts, before that process
// has asked to die with it: the new process sees that its parent is gone
// and runs no protoc, which nothing would ever wait for.
TEST_F(HostOnce, NewProcessWhoseParentIsGoneRunsNoProtoc) {
  const Finished r = hostUnder("parent-gone", {"descriptors"}, {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["program"], "signal 9") << r.out;
  EXPECT_EQ(s["orphan"], "exit 127") << r.out;
  EXPECT_FALSE(testing_support::exists(work / "record"));
}

}  // namespace
