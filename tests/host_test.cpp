// The library inside a host program: signals, children, descriptors,
// threads, cancellation, memory and stops. Each case runs tests/host.cpp
// in a process (and process group) of its own, since a signal may end
// it; the cases that touch the child's start and end run on an "old
// kernel" too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::Finished;
using testing_support::TempDir;

// Whether `sig` is in the stand-in's signal set `key` ("SigIgn:" or
// "SigBlk:", a hex mask as /proc shows it).
bool inSet(const testing_support::Record& rec, const std::string& key, int sig) {
  return (std::stoul(rec.other.at(key), nullptr, 16) & (1UL << (sig - 1))) != 0;
}

class Host : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override { ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0); }

  [[nodiscard]] Finished host(std::vector<std::string> args,
                              const std::vector<std::string>& extraEnv = {}) const {
    std::vector<std::string> env = {"PATH=" + bin.path(), "FAKE_PROTOC_RECORD=record",
                                    "FAKE_PROTOC_START_MARK=" + started,
                                    "FAKE_PROTOC_END_MARK=" + ended};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), HOST);
    std::string program = HOST;
    if (GetParam() == Kernel::old) {
      args.insert(args.begin(), {"restricted", "old-kernel"});
      program = RESTRICTED;
    }
    testing_support::Options options;
    options.newGroup = true;
    return testing_support::finish(
        testing_support::start(program, args, env, work.path(), options));
  }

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
};

// A protoc that holds, and lingers a little on a stop signal.
const std::vector<std::string> kHolding = {"FAKE_PROTOC_SLEEP_MS=20000",
                                           "FAKE_PROTOC_LINGER_MS=200"};

TEST_P(Host, StopSignalToTheThreadReachesProtocThenTheHostsHandlerOnce) {
  for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ::unlink(started.c_str());
    ::unlink(ended.c_str());
    const Finished r = host({"stop-handler", std::to_string(sig)}, kHolding);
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

TEST_P(Host, IgnoredSigtermIsLeftAloneForProtocToo) {
  const Finished r = host({"term-ignored"}, {"FAKE_PROTOC_SLEEP_MS=300"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
  EXPECT_TRUE(inSet(record(), "SigIgn:", SIGTERM)) << record().other.at("SigIgn:");
}

TEST_P(Host, BlockedSigtermIsLeftPendingForTheCallingThread) {
  const Finished r = host({"term-blocked"}, {"FAKE_PROTOC_SLEEP_MS=300"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["pending"], "yes");
  EXPECT_TRUE(inSet(record(), "SigBlk:", SIGTERM)) << record().other.at("SigBlk:");
}

TEST_P(Host, SigintToTheProcessIsTheHostsAtOnceAndItsDispositionStays) {
  const Finished r = host({"sigint-process"}, {"FAKE_PROTOC_SLEEP_MS=1500"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["handled"], "1");
  EXPECT_EQ(s["during-call"], "yes");
  EXPECT_EQ(s["disposition"], "ignored");
  EXPECT_FALSE(inSet(record(), "SigIgn:", SIGINT));
}

TEST_P(Host, SigtermToTheProcessThatOnlyTheCallerCouldTakeReachesProtoc) {
  const Finished r = host({"term-process-only-caller"}, kHolding);
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "exit status 0 signal 15");
  EXPECT_EQ(s["handled"], "1");
  EXPECT_EQ(s["after-protoc"], "yes");
}

TEST_P(Host, HostHearsOfAndReapsItsOwnChild) {
  const Finished r = host({"chld-handler"}, {"FAKE_PROTOC_SLEEP_MS=500"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["heard"], "yes");
  EXPECT_EQ(s["reaped"], "7");
}

TEST_P(Host, NoCldWaitIsLeftAndProtocsStatusStillRead) {
  const Finished r = host({"chld-nocldwait"}, {"FAKE_PROTOC_EXIT=0"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["flags"], "kept");
}

// Each call takes about its own protoc's time and SIGCHLD stays ignored:
// the host's own child is reaped by the kernel, as the host asked.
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
  const testing_support::Record rec = record();
  ASSERT_EQ(rec.fds.size(), 3U) << ::testing::PrintToString(rec.fds);
  EXPECT_EQ(rec.fds[0], "0 /dev/null 0");
  EXPECT_EQ(rec.fds[1], "1 /dev/null 1");
  EXPECT_EQ(rec.fds[2].rfind("2 pipe:[", 0), 0U) << rec.fds[2];
}

TEST_P(Host, CancelledCallKillsAndReapsProtoc) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer checks its own stack bookkeeping against the frames
  // a cancellation unwinds and aborts; the plain builds run this.
  GTEST_SKIP() << "the sanitizer's runtime aborts on a cancelled thread's unwinding";
#endif
  const Finished r = host({"cancel"}, kHolding);
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s.count("returned"), 0U);
  EXPECT_EQ(s["cancelled"], "yes");
  EXPECT_EQ(s["protoc"], "reaped");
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
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string outcome;
    int minMs;
  } cases[] = {
      {"protoc obeys SIGTERM", kHolding, "stopped status 0 signal 15", 0},
      {"protoc ignores SIGTERM",
       {"FAKE_PROTOC_SLEEP_MS=20000", "FAKE_PROTOC_IGNORE_TERM=1"},
       "stopped status 0 signal 9",
       2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(started.c_str());
    const Finished r = host({"stop"}, c.env);
    ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], c.outcome);
    EXPECT_GE(std::stoi(s["ms"]), c.minMs);
    EXPECT_LT(std::stoi(s["ms"]), 15000);
  }
}

TEST_P(Host, StopRequestedBeforeTheCallStartsNothing) {
  const Finished r = host({"stop-early"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "stopped status 0 signal 0");
  EXPECT_EQ(s["description"], "protoc was not started: a stop was requested");
  EXPECT_FALSE(testing_support::exists(work / "record"));
}

TEST_P(Host, CallOnASmallThreadStack) {
  const Finished r = host({"small-stack"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
}

TEST_P(Host, SharedLibraryLinkingTheLibraryWorks) {
  const Finished r = host({"plugin", PLUGIN_A});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
  EXPECT_TRUE(testing_support::exists(work / "record"));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Host, ::testing::Values(Kernel::current, Kernel::old),
                         kernelName);

}  // namespace
