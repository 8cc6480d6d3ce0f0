// The built drevik, end to end: signals sent to it and to protoc, the
// signal state protoc starts with, and drevik's own death.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::exists;
using testing_support::Finished;
using testing_support::Options;
using testing_support::readRecord;

std::uint64_t maskOf(const std::vector<int>& sigs) {
  std::uint64_t m = 0;
  for (int s : sigs) {
    m |= std::uint64_t{1} << (s - 1);
  }
  return m;
}

std::string signalLine(int sig) {
  return "drevik: protoc was ended by signal " + std::to_string(sig) + " (SIG" + sigabbrev_np(sig) +
         ")\n";
}

// Whether `pid` blocks `sig`, as its /proc status says: "SigBlk:".
bool blocks(pid_t pid, int sig) {
  const std::string status = testing_support::readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nSigBlk:");
  return at != std::string::npos &&
         (std::stoull(status.substr(at + 8), nullptr, 16) & (std::uint64_t{1} << (sig - 1))) != 0;
}

// Waits a while, 10 s at least, for `pid` to block `sig`.
bool awaitBlocked(pid_t pid, int sig) {
  for (int i = 0; i < 1000000 && ::kill(pid, 0) == 0; ++i) {
    if (blocks(pid, sig)) {
      return true;
    }
    ::usleep(10);
  }
  return false;
}

class Signals : public KernelToolTest {
 protected:
  std::string started = scratch / "started";
  std::string ended = scratch / "ended";

  // A protoc that holds for a while and, on a termination signal, lingers a
  // little before it ends by that signal.
  [[nodiscard]] std::vector<std::string> holding(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e =
        env({"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_LINGER_MS=300",
             "FAKE_PROTOC_START_MARK=" + started, "FAKE_PROTOC_END_MARK=" + ended,
             "FAKE_PROTOC_STDERR=before the signal\n"});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
};

// Sent to drevik alone (a service manager, an IDE's stop button, a
// timeout) or to its process group (a terminal): protoc gets it, drevik
// reports protoc's end once protoc has ended, and then ends by it.
TEST_P(Signals, TerminationSignalsReachProtocAndDrevikEndsByThemAfterIt) {
  for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    for (const bool toGroup : {false, true}) {
      SCOPED_TRACE(std::string(sigabbrev_np(sig)) + (toGroup ? " to the group" : " to drevik"));
      ::unlink(started.c_str());
      ::unlink(ended.c_str());
      const testing_support::Started s = launchOn(holding(), {.newGroup = true});
      ASSERT_TRUE(testing_support::awaitFile(started, 20000));
      ASSERT_EQ(::kill(toGroup ? -s.pid : s.pid, sig), 0);
      const Finished r = testing_support::finish(s);
      EXPECT_TRUE(exists(ended)) << "drevik ended before protoc did";
      EXPECT_EQ(describe(r.status), "signal " + std::to_string(sig));
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "before the signal\n" + signalLine(sig));
    }
  }
}

// drevik's standard error a pipe that its caller reads only after the
// exit, and more to replay than a pipeful: a termination signal sent
// once the replay waits ends drevik by it at once, as it would have ended
// protoc; so does a second one where the first came while protoc ran.
TEST_P(Signals, TerminationSignalEndsDrevikWhileItsReplayWaitsForAReader) {
  const std::string bulk = "FAKE_PROTOC_STDERR_BYTES=204800";
  for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    for (const bool whileProtocRan : {false, true}) {
      SCOPED_TRACE(std::string(sigabbrev_np(sig)) +
                   (whileProtocRan ? ", the first while protoc ran" : ""));
      ::unlink(started.c_str());
      const testing_support::Started s =
          launchOn(whileProtocRan ? holding({bulk, "FAKE_PROTOC_LINGER_MS=0"})
                                  : env({bulk, "FAKE_PROTOC_EXIT=1"}),
                   {.pipedStderr = true});
      if (whileProtocRan) {
        ASSERT_TRUE(testing_support::awaitFile(started, 20000));
        ASSERT_EQ(::kill(s.pid, sig), 0);
      }
      ASSERT_TRUE(testing_support::awaitFullPipe(s.err, 20000));
      ASSERT_EQ(::kill(s.pid, sig), 0);
      const std::optional<Finished> r = testing_support::finishWithin(s, 10000);
      if (!r) {
        ::kill(s.pid, SIGKILL);
        static_cast<void>(testing_support::finish(s));
        FAIL() << "drevik outlived the signal by 10 s";
      }
      EXPECT_EQ(describe(r->status), "signal " + std::to_string(sig));
    }
  }
}

// protoc that ignores the SIGTERM passed on to it and exits 0 has done
// its job, but drevik was still told to end.
TEST_P(Signals, PendingOnceProtocExitedZeroEndsDrevikByIt) {
  const testing_support::Started s =
      launchOn(holding({"FAKE_PROTOC_SLEEP_MS=300", "FAKE_PROTOC_IGNORE_TERM=1"}));
  ASSERT_TRUE(testing_support::awaitFile(started, 20000));
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  const Finished r = testing_support::finish(s);
  EXPECT_EQ(describe(r.status), "signal 15") << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_P(Signals, ArrivingWhileProtocIsStartingIsNotLost) {
  for (int i = 0; i < 20; ++i) {
    ::unlink(ended.c_str());
    const Finished r = testing_support::finish(
        launchOn(holding({"FAKE_PROTOC_SIGNAL_PARENT=15", "FAKE_PROTOC_LINGER_MS=20"})));
    ASSERT_EQ(describe(r.status), "signal 15") << "round " << i << ": " << r.err;
    EXPECT_TRUE(exists(ended));
  }
}

// Sent at every moment of the start, from before main to after the
// clone: drevik always ends by it, and a protoc that started has ended.
TEST_P(Signals, SigtermAtAnyMomentOfTheStartIsObeyed) {
  for (int delayUs = 0; delayUs <= 6000; delayUs += 200) {
    SCOPED_TRACE("after " + std::to_string(delayUs) + " us");
    ::unlink(record.c_str());
    const testing_support::Started s = launchOn(holding({"FAKE_PROTOC_LINGER_MS=0"}));
    ::usleep(static_cast<useconds_t>(delayUs));
    ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
    const Finished r = testing_support::finish(s);
    EXPECT_EQ(describe(r.status), "signal 15") << r.err;
    EXPECT_TRUE(r.err.empty() || r.err == "drevik: protoc was not started: SIGTERM came first\n" ||
                r.err == "before the signal\n" + signalLine(SIGTERM) ||
                r.err == signalLine(SIGTERM))
        << r.err;
    // A protoc killed while it wrote its record leaves it without a pid.
    const testing_support::Record rec = readRecord(record);
    if (const auto pid = rec.other.find("pid"); pid != rec.other.end()) {
      EXPECT_NE(::kill(std::stoi(pid->second), 0), 0)
          << "protoc " << pid->second << " outlived drevik";
    }
  }
  // Sent once drevik has blocked its termination signals, while a huge
  // environment holds it before the start: no protoc is started.
  std::vector<std::string> huge = holding({"FAKE_PROTOC_LINGER_MS=0"});
  for (int i = 0; i < 100000; ++i) {
    huge.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
  }
  ::unlink(record.c_str());
  const testing_support::Started s = launchOn(huge);
  ASSERT_TRUE(awaitBlocked(s.pid, SIGTERM));
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  const Finished r = testing_support::finish(s);
  EXPECT_EQ(describe(r.status), "signal 15") << r.err;
  EXPECT_EQ(r.err, "drevik: protoc was not started: SIGTERM came first\n");
  EXPECT_FALSE(exists(record));
}

TEST_P(Signals, ProtocStartsWithTheCallersMaskAndDispositions) {
  const struct {
    const char* what;
    Options options;
    std::uint64_t blocked;
    std::uint64_t ignored;
  } cases[] = {
      {"plain start", {}, 0, 0},
      {"caller blocks some", {.block = {SIGUSR1, SIGTERM}}, maskOf({SIGUSR1, SIGTERM}), 0},
      {"under nohup", {.ignore = {SIGHUP}}, 0, maskOf({SIGHUP})},
      {"in the background", {.ignore = {SIGINT, SIGQUIT}}, 0, maskOf({SIGINT, SIGQUIT})},
      {"SIGCHLD ignored", {.ignore = {SIGCHLD}}, 0, 0},
  };
  const std::uint64_t ours = maskOf({SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGPIPE});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(record.c_str());
    ASSERT_EQ(describe(testing_support::finish(launchOn(env(), c.options)).status), "exit 0");
    const testing_support::Record rec = readRecord(record);
    EXPECT_EQ(std::stoull(rec.other.at("SigBlk:"), nullptr, 16), c.blocked);
    EXPECT_EQ(std::stoull(rec.other.at("SigIgn:"), nullptr, 16) & ours, c.ignored);
  }
}

TEST_P(Signals, SignalDrevikWasStartedWithBlockedOrIgnoredIsLeftSo) {
  const struct {
    const char* what;
    Options options;
    int sig;
  } cases[] = {
      {"SIGTERM blocked", {.block = {SIGTERM}}, SIGTERM},
      {"SIGINT blocked", {.block = {SIGINT}}, SIGINT},
      {"SIGHUP ignored, under nohup", {.ignore = {SIGHUP}}, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(started.c_str());
    const testing_support::Started s = launchOn(holding({"FAKE_PROTOC_SLEEP_MS=500"}), c.options);
    ASSERT_TRUE(testing_support::awaitFile(started, 20000));
    ASSERT_EQ(::kill(s.pid, c.sig), 0);
    const Finished r = testing_support::finish(s);
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST_P(Signals, IgnoredSigchldStillGivesProtocsStatus) {
  const Finished r =
      testing_support::finish(launchOn(env({"FAKE_PROTOC_EXIT=3"}), {.ignore = {SIGCHLD}}));
  EXPECT_EQ(describe(r.status), "exit 3");
  EXPECT_EQ(r.err, "drevik: protoc exited with status 3\n");
}

// Killed by a signal it cannot catch, as a timeout in Python or Go kills
// it, drevik takes protoc with it at once. The test adopts protoc once
// drevik is gone, so that it can see how protoc ended.
TEST_P(Signals, ProtocDiesWithDrevik) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const testing_support::Started s = launchOn(holding());
  ASSERT_TRUE(testing_support::awaitFile(started, 20000));
  const int pid = std::stoi(readRecord(record).other.at("pid"));
  ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
  EXPECT_EQ(describe(testing_support::finish(s).status), "signal 9");
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(describe(status), "signal 9");
  EXPECT_FALSE(exists(ended));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A protoc that runs the real one as its child and waits for it, with no
// exec: a SIGTERM to drevik, passed on to protoc's process group, ends
// the real one too.
TEST_P(Signals, TerminationSignalReachesWhatProtocStarted) {
  ASSERT_EQ(::unlink((bin / "protoc").c_str()), 0);
  testing_support::writeWrapperProtoc(bin / "protoc", FAKE_PROTOC);
  const testing_support::Started s =
      launchOn(env({"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_START_MARK=" + started}));
  ASSERT_TRUE(testing_support::awaitFile(started, 20000));
  const int real = std::stoi(readRecord(record).other.at("pid"));
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  const Finished r = testing_support::finish(s);
  EXPECT_EQ(describe(r.status), "signal 15") << r.err;
  EXPECT_TRUE(testing_support::awaitGone(real, 5000)) << "the real protoc, " << real << ", runs on";
  ::kill(real, SIGKILL);
}

// Under each refusal a sandbox may make with EPERM, one at a time, a
// SIGTERM to drevik still reaches protoc.
TEST_F(ToolTest, SigtermReachesProtocUnderEachRefusal) {
  const std::string started = scratch / "started";
  for (const char* mode : {"eperm-clone3", "eperm-clone-pidfd", "eperm-close-range",
                           "eperm-pidfd-signal", "eperm-waitid-pidfd", "sandbox"}) {
    SCOPED_TRACE(mode);
    ::unlink(started.c_str());
    const testing_support::Started s = testing_support::start(
        RESTRICTED, {"restricted", mode, DREVIK_TOOL},
        env({"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_START_MARK=" + started}), work.path());
    ASSERT_TRUE(testing_support::awaitFile(started, 20000));
    ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
    const Finished r = testing_support::finish(s);
    EXPECT_EQ(describe(r.status), "signal 15");
    EXPECT_EQ(r.err, signalLine(SIGTERM));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Signals, allKernels(), kernelName);

}  // namespace
