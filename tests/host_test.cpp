// The library inside a host program: signals, children and threads. Each
// case runs tests/host.cpp in a process (and process group) of its own,
// since a signal may end it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

class Host : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0); }

  [[nodiscard]] Finished host(std::vector<std::string> args,
                              const std::vector<std::string>& extraEnv = {}) const {
    std::vector<std::string> env = {"PATH=" + bin.path(), "FAKE_PROTOC_RECORD=record",
                                    "FAKE_PROTOC_START_MARK=" + started,
                                    "FAKE_PROTOC_END_MARK=" + ended};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), "host");
    testing_support::Options options;
    options.newGroup = true;
    return testing_support::finish(testing_support::start(HOST, args, env, work.path(), options));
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

  TempDir bin;
  TempDir work;
  TempDir scratch;
  std::string started = scratch / "started";
  std::string ended = scratch / "ended";
};

TEST_F(Host, StopSignalReachesProtocAndThenTheHostsHandlerOnce) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    ::unlink(started.c_str());
    ::unlink(ended.c_str());
    const Finished r =
        host({"term-handler", std::to_string(sig)},
             {"FAKE_PROTOC_SLEEP_MS=5000", "FAKE_PROTOC_LINGER_MS=200"});
    ASSERT_EQ(describe(r.status), "exit 0") << sig << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], "exit status 0 signal " + std::to_string(sig));
    EXPECT_EQ(s["handled"], "1") << sig;
    EXPECT_EQ(s["after-protoc"], "yes") << sig;
  }
}

TEST_F(Host, DefaultSigtermEndsTheHostOnceProtocHasEnded) {
  const Finished r =
      host({"term-default"}, {"FAKE_PROTOC_SLEEP_MS=5000", "FAKE_PROTOC_LINGER_MS=200"});
  EXPECT_EQ(describe(r.status), "signal 15") << r.out << r.err;
  EXPECT_EQ(said(r).count("returned"), 0U) << r.out;
  EXPECT_TRUE(testing_support::exists(ended));
}

TEST_F(Host, IgnoredSigtermIsLeftAloneForProtocToo) {
  const Finished r = host({"term-ignored"}, {"FAKE_PROTOC_SLEEP_MS=300"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
  const testing_support::Record rec = testing_support::readRecord(work / "record");
  EXPECT_TRUE(inSet(rec, "SigIgn:", SIGTERM)) << rec.other.at("SigIgn:");
}

TEST_F(Host, BlockedSigtermIsLeftPendingForTheCallingThread) {
  const Finished r = host({"term-blocked"}, {"FAKE_PROTOC_SLEEP_MS=300"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["pending"], "yes");
  const testing_support::Record rec = testing_support::readRecord(work / "record");
  EXPECT_TRUE(inSet(rec, "SigBlk:", SIGTERM)) << rec.other.at("SigBlk:");
}

TEST_F(Host, HostHearsOfAndReapsItsOwnChild) {
  const Finished r = host({"chld-handler"}, {"FAKE_PROTOC_SLEEP_MS=500"});
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  auto s = said(r);
  EXPECT_EQ(s["outcome"], "ok");
  EXPECT_EQ(s["heard"], "yes");
  EXPECT_EQ(s["reaped"], "7");
}

// Each call takes about its own protoc's time, and the first to end does
// not put SIGCHLD back to ignored under the second.
TEST_F(Host, IgnoredSigchldWithTwoCallsAtOnce) {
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
  EXPECT_LT(fastMs, 1200);
  EXPECT_GE(slowMs, 1500);
  EXPECT_LT(slowMs, 2200);
  EXPECT_EQ(s["sigchld"], "ignored");
  EXPECT_EQ(s["own-child"], "gone");
}

TEST_F(Host, CallsInFoldersAtOnceLeaveTheHostsDirectory) {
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

TEST_F(Host, InterruptFromTheTerminalEndsProtocNotTheHost) {
  for (const int sig : {SIGINT, SIGQUIT}) {
    ::unlink(started.c_str());
    const Finished r = host({"interrupt", std::to_string(sig)}, {"FAKE_PROTOC_SLEEP_MS=5000"});
    ASSERT_EQ(describe(r.status), "exit 0") << sig << r.err;
    auto s = said(r);
    EXPECT_EQ(s["outcome"], "exit status 0 signal " + std::to_string(sig));
    EXPECT_EQ(s["disposition"], "default") << sig;
  }
}

TEST_F(Host, SharedLibraryLinkingTheLibraryWorks) {
  const Finished r = host({"plugin", PLUGIN});
  ASSERT_EQ(describe(r.status), "exit 0") << r.out << r.err;
  EXPECT_EQ(said(r)["outcome"], "ok");
  EXPECT_TRUE(testing_support::exists(work / "record"));
}

}  // namespace
