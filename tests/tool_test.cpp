// The built drevik, end to end, against the stand-in protoc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::readRecord;
using testing_support::Finished;
using testing_support::TempDir;

const std::vector<std::string> kProtocArgs = {
    "protoc", "-I", ".:${GOPATH}/src", "--go_out=.", "--go-grpc_out=.", "service.proto"};

using Tool = ToolTest;

TEST_F(Tool, SuccessIsSilentAndRunsProtocExactly) {
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=warning: directory does not exist.\n",
                          "FAKE_PROTOC_STDOUT=chatter\n"}),
                     {"--help", "-I", "other.proto"});
  EXPECT_EQ(testing_support::describe(r.status), "exit 0");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const testing_support::Record rec = readRecord(record);
  EXPECT_EQ(rec.args, kProtocArgs);
  EXPECT_EQ(rec.cwd, work.path());
  ASSERT_EQ(rec.fds.size(), 3U) << ::testing::PrintToString(rec.fds);
  EXPECT_EQ(rec.fds[0], "0 /dev/null 0");
  EXPECT_EQ(rec.fds[1], "1 /dev/null 1");
  EXPECT_EQ(rec.fds[2].rfind("2 pipe:[", 0), 0U) << rec.fds[2];
  EXPECT_EQ(rec.fds[2].back(), '1') << rec.fds[2];
}

TEST_F(Tool, EnvironmentReachesProtocCollapsed) {
  const std::vector<std::string> given = env({"GOPATH=/go", "A=1", "NOEQUALS", "B=x=y",
                                              "A=2", "EMPTY=", "GOPATH=/later"});
  ASSERT_EQ(testing_support::describe(tool(given).status), "exit 0");
  const testing_support::Record rec = readRecord(record);
  std::vector<std::string> expected = env({"GOPATH=/later", "A=2", "NOEQUALS", "B=x=y", "EMPTY="});
  EXPECT_EQ(rec.env, expected);
  EXPECT_EQ(rec.args[2], ".:${GOPATH}/src");
}

TEST_F(Tool, LaterPathWinsForTheSearchAsForProtoc) {
  TempDir decoy;
  const Finished r = tool({"PATH=" + decoy.path(), "FAKE_PROTOC_RECORD=" + record, "PATH=" + bin.path()});
  EXPECT_EQ(testing_support::describe(r.status), "exit 0") << r.err;
}

TEST_F(Tool, MissingProtocIs127WithOneLine) {
  TempDir empty;
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* mentions;
  } cases[] = {
      {"not on PATH", {"PATH=" + empty.path()}, "not found in PATH"},
      {"PATH unset", {"HOME=/"}, "not found: PATH is not set"},
  };
  for (const auto& c : cases) {
    const Finished r = tool(c.env);
    EXPECT_EQ(testing_support::describe(r.status), "exit 127") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, std::string("drevik: protoc: ") + c.mentions + "\n") << c.what;
  }
  EXPECT_FALSE(testing_support::exists(record));
}

TEST_F(Tool, ProtocThatCannotStartIs126NamingPathAndReason) {
  TempDir broken;
  testing_support::writeFile(broken / "protoc", "\x7f" "ELF truncated", 0755);
  const Finished r = tool({"PATH=" + broken.path()});
  EXPECT_EQ(testing_support::describe(r.status), "exit 126");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "drevik: cannot start " + (broken / "protoc") + ": Exec format error\n");
}

TEST_F(Tool, NonZeroExitReplaysStandardErrorAndPassesTheStatusOn) {
  const std::string diagnostic = "service.proto:3:9: Expected \";\".\n\x01\xff binary\n";
  for (const int status : {1, 2, 42, 255}) {
    const Finished r = tool(env({"FAKE_PROTOC_STDERR=" + diagnostic,
                            "FAKE_PROTOC_STDOUT=not shown\n",
                            "FAKE_PROTOC_EXIT=" + std::to_string(status)}));
    EXPECT_EQ(testing_support::describe(r.status), "exit " + std::to_string(status));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, diagnostic + "drevik: protoc exited with status " + std::to_string(status) + "\n");
  }
}

TEST_F(Tool, LargeStandardErrorIsReplayedWhole) {
  const Finished r = tool(env({"FAKE_PROTOC_STDERR_BYTES=3000000", "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(testing_support::describe(r.status), "exit 1");
  // The stand-in's bytes end without a newline, so drevik starts its line.
  const std::string tail = "\ndrevik: protoc exited with status 1\n";
  ASSERT_EQ(r.err.size(), 3000000 + tail.size());
  EXPECT_EQ(r.err.find_first_not_of('x'), 3000000U);
  EXPECT_EQ(r.err.substr(3000000), tail);
}

TEST_F(Tool, DeathBySignalIs128PlusSignal) {
  for (const int sig : {SIGTERM, SIGKILL, SIGSEGV}) {
    const Finished r = tool(env({"FAKE_PROTOC_STDERR=partial\n",
                            "FAKE_PROTOC_SIGNAL=" + std::to_string(sig)}));
    EXPECT_EQ(testing_support::describe(r.status), "exit " + std::to_string(128 + sig));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "partial\ndrevik: protoc was ended by signal " + std::to_string(sig) +
                         " (SIG" + sigabbrev_np(sig) + ")\n");
  }
}

TEST_F(Tool, DeathBySigintEndsTheToolBySigintAfterItsLine) {
  const Finished r = tool(env({"FAKE_PROTOC_SIGNAL=2"}));
  EXPECT_EQ(testing_support::describe(r.status), "signal 2");
  EXPECT_EQ(r.err, "drevik: protoc was ended by signal 2 (SIGINT)\n");
}

TEST_F(Tool, OwnFailureIs125) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (UBSan's vptr
  // check probes memory through a pipe) and, with none to spare, reports
  // an error that is not there; the plain builds run this.
  GTEST_SKIP() << "no descriptors to spare for the sanitizer runtime";
#endif
  // With no descriptor to spare, the null device cannot be opened.
  const Finished r = testing_support::run("/bin/sh", {"sh", "-c", "ulimit -n 4 && exec \"$0\"", DREVIK_TOOL},
                                     env(), work.path());
  EXPECT_EQ(testing_support::describe(r.status), "exit 125");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "drevik: cannot open /dev/null: Too many open files\n");
  EXPECT_FALSE(testing_support::exists(record));
}

}  // namespace
