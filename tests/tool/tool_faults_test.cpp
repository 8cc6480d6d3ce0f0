// The built drevik, end to end, in the states where a small slip in the
// start or in the signals shows: clone3 answered as older kernels answer
// it, a sandbox that kills on close_range, a new process that cannot wire
// its streams or is killed before its execve, a SIGINT ignored from the
// start, and the latency of the termination signals the command blocks
// for the call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::Finished;
using testing_support::readRecord;

class Faults : public ToolTest {
 protected:
  [[nodiscard]] Finished under(const std::string& mode, const std::vector<std::string>& e) const {
    return testing_support::finish(
        testing_support::start(RESTRICTED, {"restricted", mode, DREVIK_TOOL}, e, work.path()));
  }
};

// Linux 5.3 and 5.4 answer clone3 with CLONE_CLEAR_SIGHAND by EINVAL, and
// a kernel that knows a smaller struct clone_args by E2BIG: both are the
// older start's cue, not a failure.
TEST_F(Faults, Clone3AnsweredAsOlderKernelsAnswerItFallsBack) {
  for (const char* mode : {"einval-clone3", "e2big-clone3"}) {
    SCOPED_TRACE(mode);
    ::unlink(record.c_str());
    const Finished r = under(mode, env());
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readRecord(record).fds.size(), 3U);
  }
}

// A sandbox that kills the process, or raises SIGSYS, on a call its
// filter does not know, as one written before close_range may: the new
// process that dies closing its descriptors is started again, closing
// them as /proc/self/fd lists them, and protoc runs with its three
// streams alone.
TEST_F(Faults, SandboxThatKillsOnCloseRangeStillRunsProtoc) {
  for (const char* mode : {"kill-close-range", "kill-thread-close-range", "trap-close-range"}) {
    SCOPED_TRACE(mode);
    ::unlink(record.c_str());
    const Finished r = under(mode, env());
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(r.err, "");
    testing_support::expectStandardStreamsOnly(readRecord(record));
  }
}

// The new process that a filter kills dumps no core file of the memory it
// shares with drevik into the folder, and protoc still starts with the
// core file size limit drevik was given.
TEST_F(Faults, KilledNewProcessDumpsNoCoreAndProtocKeepsTheLimit) {
  const std::string pattern = testing_support::readFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core files do not land in the working directory here: " << pattern;
  }
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max != RLIM_INFINITY) {
    GTEST_SKIP() << "the hard RLIMIT_CORE is " << core.rlim_max << ", not unlimited";
  }
  ASSERT_EQ(::unlink((bin / "protoc").c_str()), 0);
  const std::string limit = scratch / "core-limit";
  testing_support::writeFile(bin / "protoc", "#!/bin/sh\nulimit -c >\"$CORE_LIMIT\"\n", 0755);
  const Finished r = testing_support::run(
      "/bin/sh",
      {"sh", "-c", "ulimit -c unlimited && exec \"$0\" kill-close-range \"$1\"", RESTRICTED,
       DREVIK_TOOL},
      // The sanitizers lower the limit of the program they run in.
      env({"CORE_LIMIT=" + limit, "ASAN_OPTIONS=disable_coredump=0",
           "TSAN_OPTIONS=disable_coredump=0"}),
      work.path());
  EXPECT_EQ(describe(r.status), "exit 0") << r.err;
  EXPECT_EQ(testing_support::readFile(limit), "unlimited\n");
  EXPECT_FALSE(testing_support::exists(work / "core")) << "a core file in the folder";
}

// A new process that a signal ends before its execve never ran protoc:
// drevik's own failure, 125, naming the signal and the step it was in,
// not protoc's end by SIGSYS (159).
TEST_F(Faults, NewProcessKilledBeforeItsExecveIsDrevikOwnFailure) {
  const Finished r = under("kill-dup3", env());
  EXPECT_EQ(describe(r.status), "exit 125");
  EXPECT_EQ(r.err,
            "drevik: cannot prepare the process for protoc: signal 31 (SIGSYS) ended it while "
            "wiring its standard streams (dup3)\n");
  EXPECT_FALSE(testing_support::exists(record));
}

// The new process that cannot put its standard streams in place failed
// in drevik's own preparation: 125, not protoc's 126.
TEST_F(Faults, NewProcessThatCannotWireItsStreamsIsDrevikOwnFailure) {
  const Finished r = under("eperm-dup3", env());
  EXPECT_EQ(describe(r.status), "exit 125");
  EXPECT_EQ(r.err, "drevik: cannot prepare the process for protoc: Operation not permitted\n");
  EXPECT_FALSE(testing_support::exists(record));
}

// Started with SIGINT ignored (in the background of a shell), drevik
// cannot end by it: it exits 128+2 instead.
TEST_F(Faults, ProtocEndedBySigintWhileDrevikIgnoresIt) {
  const Finished r =
      testing_support::finish(launch(env({"FAKE_PROTOC_SIGNAL=2"}), {.ignore = {SIGINT}}));
  EXPECT_EQ(describe(r.status), "exit 130");
  EXPECT_EQ(r.err, "drevik: protoc was ended by signal 2 (SIGINT)\n");
}

// A termination signal sent to drevik, which blocks it for the call only
// to have it passed on, reaches protoc at once, with none of the grace a
// host's other threads get. The fastest of a few rounds, well below that
// grace.
TEST_F(Faults, SignalBlockedForTheCallReachesProtocWithoutAGrace) {
  const std::string started = scratch / "started";
  long fastest = 1L << 30;
  for (int round = 0; round < 5; ++round) {
    ::unlink(started.c_str());
    const testing_support::Started s =
        launch(env({"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_LINGER_MS=0",
                    "FAKE_PROTOC_START_MARK=" + started}));
    ASSERT_TRUE(testing_support::awaitFile(started, 20000));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
    const Finished r = testing_support::finish(s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent)
                        .count();
    ASSERT_EQ(describe(r.status), "signal 15") << r.err;
    fastest = std::min(fastest, static_cast<long>(ms));
  }
  EXPECT_LT(fastest, 30) << "the grace is 50 ms";
}

}  // namespace
