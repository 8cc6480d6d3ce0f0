// The built drevik under signals and odd starting conditions.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::exists;
using testing_support::Finished;
using testing_support::Options;
using testing_support::readRecord;

// Signal n sets bit n-1, the layout in which Linux prints SigBlk and SigIgn in a process's status,
// so results compare directly with the parsed numbers. SIGHUP (1) and SIGINT (2) together give
// 0x3.
std::uint64_t maskOf(const std::vector<int>& sigs) {
  std::uint64_t m = 0;
  for (int s : sigs) {
    m |= std::uint64_t{1} << (s - 1);
  }
  return m;
}

// sigabbrev_np gives the name without its prefix and a null pointer for an unknown number, so pass
// only real signals. SIGTERM ends the line with "signal 15 (SIGTERM)".
std::string signalLine(int sig) {
  return "drevik: protoc was ended by signal " + std::to_string(sig) + " (SIG" +
         sigabbrev_np(sig) + ")\n";
}

class Signals : public ToolTest {
 protected:
  std::string started = scratch / "started";
  std::string ended = scratch / "ended";

  // A protoc that holds for a few seconds and, on a signal, lingers a
  // little before it ends by that signal.
  [[nodiscard]] std::vector<std::string> holding(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = env({"FAKE_PROTOC_SLEEP_MS=5000", "FAKE_PROTOC_LINGER_MS=300",
                                      "FAKE_PROTOC_START_MARK=" + started,
                                      "FAKE_PROTOC_END_MARK=" + ended,
                                      "FAKE_PROTOC_STDERR=before the signal\n"});
    // The extras go last because a repeated name takes its last value: a test that passes
    // FAKE_PROTOC_SLEEP_MS=500 thereby replaces the 5000 above.
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
};

TEST_F(Signals, AreHandedToProtocAndTheToolEndsOnlyAfterIt) {
  const struct {
    int sig;
    bool toGroup;  // as a terminal sends it, else to the tool alone
    std::string status;
  } cases[] = {
      {SIGTERM, false, "signal 15"},
      {SIGHUP, false, "signal 1"},
      {SIGINT, true, "signal 2"},
      {SIGQUIT, true, "exit 131"},
  };
  // Both marks go before each round. A leftover start mark would let the wait return at once and
  // the signal go out before protoc runs, and a leftover end mark would satisfy the check below.
  for (const auto& c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.sig));
    ::unlink(started.c_str());
    ::unlink(ended.c_str());
    const testing_support::Started s = launch(holding(), {.newGroup = true});
    ASSERT_TRUE(testing_support::awaitFile(started, 5000));
    // A negative pid addresses a whole process group. The tool was launched as leader of a new
    // one, so the signal reaches it and protoc but not the test runner.
    ASSERT_EQ(::kill(c.toGroup ? -s.pid : s.pid, c.sig), 0);
    const Finished r = testing_support::finish(s);
    EXPECT_TRUE(exists(ended)) << "the tool ended before protoc did";
    EXPECT_EQ(describe(r.status), c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "before the signal\n" + signalLine(c.sig));
  }
}

// After the start mark protoc still has about half a second to run. A tool that passed SIGINT on,
// or died of it, could not end with exit 0.
TEST_F(Signals, SigintToTheToolAloneIsIgnored) {
  const testing_support::Started s =
      launch(env({"FAKE_PROTOC_SLEEP_MS=500", "FAKE_PROTOC_START_MARK=" + started}));
  ASSERT_TRUE(testing_support::awaitFile(started, 5000));
  ASSERT_EQ(::kill(s.pid, SIGINT), 0);
  const Finished r = testing_support::finish(s);
  EXPECT_EQ(describe(r.status), "exit 0");
  EXPECT_EQ(r.err, "");
}

TEST_F(Signals, ArrivingWhileProtocIsStartingIsNotLost) {
  for (int i = 0; i < 20; ++i) {
    ::unlink(ended.c_str());
    const Finished r = tool(holding({"FAKE_PROTOC_SIGNAL_PARENT=15", "FAKE_PROTOC_LINGER_MS=20"}));
    ASSERT_EQ(describe(r.status), "signal 15") << "round " << i << ": " << r.err;
    EXPECT_TRUE(exists(ended));
  }
}

TEST_F(Signals, ProtocStartsWithTheCallersMaskAndDispositions) {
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
  };
  // The ignored set is compared only within these signals, since other ignored ones may be
  // inherited from whatever started the tests. The blocked set is compared whole.
  const std::uint64_t ours = maskOf({SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGPIPE});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(record.c_str());
    ASSERT_EQ(describe(testing_support::finish(launch(env(), c.options)).status), "exit 0");
    const testing_support::Record rec = readRecord(record);
    // The masks are recorded as hexadecimal text, hence base 16.
    EXPECT_EQ(std::stoull(rec.other.at("SigBlk:"), nullptr, 16), c.blocked);
    EXPECT_EQ(std::stoull(rec.other.at("SigIgn:"), nullptr, 16) & ours, c.ignored);
  }
}

TEST_F(Signals, SighupUnderNohupDoesNotReachProtoc) {
  const testing_support::Started s =
      launch(holding({"FAKE_PROTOC_SLEEP_MS=500"}), {.ignore = {SIGHUP}});
  ASSERT_TRUE(testing_support::awaitFile(started, 5000));
  ASSERT_EQ(::kill(s.pid, SIGHUP), 0);
  const Finished r = testing_support::finish(s);
  EXPECT_EQ(describe(r.status), "exit 0") << r.err;
}

// While SIGCHLD is ignored the kernel reaps children by itself and waiting yields no status, so
// the 3 can only come through if the tool does not run with the inherited disposition.
TEST_F(Signals, IgnoredSigchldStillGivesProtocsStatus) {
  const Finished r = testing_support::finish(
      launch(env({"FAKE_PROTOC_EXIT=3"}), {.ignore = {SIGCHLD}}));
  EXPECT_EQ(describe(r.status), "exit 3");
  EXPECT_EQ(r.err, "drevik: protoc exited with status 3\n");
}

// A new descriptor takes the lowest free number, so with some of 0 to 2 closed the tool's own pipe
// could land there. Protoc must still find its three streams in place and no further descriptor
// open.
TEST_F(ToolTest, ClosedStandardStreamsAtStart) {
  const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {0, 1}, {0, 1, 2}};
  for (const std::vector<int>& closed : closedSets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    ::unlink(record.c_str());
    const Finished r = testing_support::finish(launch(
        env({"FAKE_PROTOC_EXIT=3", "FAKE_PROTOC_STDERR=diagnostic\n"}), {.close = closed}));
    EXPECT_EQ(describe(r.status), "exit 3");
    const bool stderrOpen = std::find(closed.begin(), closed.end(), 2) == closed.end();
    EXPECT_EQ(r.err, stderrOpen ? "diagnostic\ndrevik: protoc exited with status 3\n" : "");
    const testing_support::Record rec = readRecord(record);
    ASSERT_EQ(rec.fds.size(), 3U) << ::testing::PrintToString(rec.fds);
    EXPECT_EQ(rec.fds[0], "0 /dev/null 0");
    EXPECT_EQ(rec.fds[1], "1 /dev/null 1");
    // Only the prefix is compared, because the number inside the brackets differs from run to run.
    EXPECT_EQ(rec.fds[2].rfind("2 pipe:[", 0), 0U) << rec.fds[2];
  }
}

TEST_F(ToolTest, HugeEnvironmentWithDuplicatesIsCollapsed) {
  std::vector<std::string> given = env();
  std::vector<std::string> expected = env();
  // Each of the 1000 names occurs 100 times with values 0 to 99. V7 is first set at i = 7 and last
  // at i = 99007, so 99 must survive. The comparison below also fixes the order: the base entries,
  // then V0 to V999.
  for (int i = 0; i < 100000; ++i) {
    given.push_back("V" + std::to_string(i % 1000) + "=" + std::to_string(i / 1000));
  }
  for (int k = 0; k < 1000; ++k) {
    expected.push_back("V" + std::to_string(k) + "=99");
  }
  const Finished r = tool(given);
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  EXPECT_EQ(readRecord(record).env, expected);
}

TEST_F(ToolTest, EmptyPathSearchesTheWorkingDirectory) {
  ASSERT_EQ(::symlink(FAKE_PROTOC, (work / "protoc").c_str()), 0);
  const Finished r = tool({"PATH=", "FAKE_PROTOC_RECORD=" + record});
  EXPECT_EQ(describe(r.status), "exit 0") << r.err;
  // The recorded first argument shows that protoc is started under the name searched for, not
  // under the path of the link's target.
  EXPECT_EQ(readRecord(record).args.at(0), "protoc");
}

}  // namespace
