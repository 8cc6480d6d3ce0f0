// The built drevik, end to end: what protoc is given. Its arguments,
// environment, folder, standard streams and descriptors, and the search
// for it along PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::expectStandardStreamsOnly;
using testing_support::Finished;
using testing_support::readRecord;
using testing_support::TempDir;

const std::vector<std::string> kProtocArgs = {
    "protoc", "-I", ".:${GOPATH}/src", "--go_out=.", "--go-grpc_out=.", "service.proto"};

using Given = ToolTest;

TEST_F(Given, SuccessIsSilentAndRunsProtocExactly) {
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=warning: directory does not exist.\n",
                               "FAKE_PROTOC_STDOUT=chatter\n"}),
                          {"--help", "-I", "other.proto"});
  EXPECT_EQ(describe(r.status), "exit 0");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const testing_support::Record rec = readRecord(record);
  EXPECT_EQ(rec.args, kProtocArgs);
  EXPECT_EQ(rec.cwd, work.path());
  EXPECT_EQ(rec.other.at("stdin"), "eof");
  expectStandardStreamsOnly(rec);
}

TEST_F(Given, EnvironmentReachesProtocCollapsed) {
  const std::vector<std::string> given =
      env({"GOPATH=/go", "A=1", "NOEQUALS", "B=x=y", "A=2", "EMPTY=", "GOPATH=/later"});
  ASSERT_EQ(describe(tool(given).status), "exit 0");
  const testing_support::Record rec = readRecord(record);
  std::vector<std::string> expected = env({"GOPATH=/later", "A=2", "NOEQUALS", "B=x=y", "EMPTY="});
  EXPECT_EQ(rec.env, expected);
  EXPECT_EQ(rec.args[2], ".:${GOPATH}/src");
}

TEST_F(Given, HugeEnvironmentWithDuplicatesIsCollapsed) {
  std::vector<std::string> given = env();
  std::vector<std::string> expected = env();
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

TEST_F(Given, LaterPathWinsForTheSearchAsForProtoc) {
  TempDir decoy;
  const Finished r =
      tool({"PATH=" + decoy.path(), "FAKE_PROTOC_RECORD=" + record, "PATH=" + bin.path()});
  EXPECT_EQ(describe(r.status), "exit 0") << r.err;
}

TEST_F(Given, PathThatOnlyStartsLikePathIsNotPath) {
  const Finished r = tool({"PATHX=" + bin.path(), "FAKE_PROTOC_RECORD=" + record});
  EXPECT_EQ(describe(r.status), "exit 127");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "drevik: protoc: not found: PATH is not set\n");
}

TEST_F(Given, EmptyPathSearchesTheWorkingDirectory) {
  ASSERT_EQ(::symlink(FAKE_PROTOC, (work / "protoc").c_str()), 0);
  const Finished r = tool({"PATH=", "FAKE_PROTOC_RECORD=" + record});
  EXPECT_EQ(describe(r.status), "exit 0") << r.err;
  EXPECT_EQ(readRecord(record).args.at(0), "protoc");
}

TEST_F(Given, ClosedStandardStreamsAtStart) {
  const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {0, 1}, {0, 1, 2}};
  for (const std::vector<int>& closed : closedSets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    ::unlink(record.c_str());
    const Finished r = testing_support::finish(
        launch(env({"FAKE_PROTOC_EXIT=3", "FAKE_PROTOC_STDERR=diagnostic\n"}), {.close = closed}));
    EXPECT_EQ(describe(r.status), "exit 3");
    const bool stderrOpen = std::find(closed.begin(), closed.end(), 2) == closed.end();
    EXPECT_EQ(r.err, stderrOpen ? "diagnostic\ndrevik: protoc exited with status 3\n" : "");
    expectStandardStreamsOnly(readRecord(record));
  }
}

class Descriptors : public KernelToolTest {};

// A shell hands drevik descriptors without close-on-exec, as a build tool
// or an IDE may; protoc must not hold them. With gaps between them,
// drevik's own land in the gaps, each right below one of these.
TEST_P(Descriptors, InheritedOnesDoNotReachProtoc) {
  std::vector<std::string> argv = {
      "sh", "-c", "exec 3</dev/null 5</dev/null 7</dev/null 8>>/dev/null 9</dev/null; exec \"$@\"",
      "sh"};
  if (GetParam() != Kernel::current) {
    argv.insert(argv.end(), {RESTRICTED, restrictedMode(GetParam())});
  }
  argv.emplace_back(DREVIK_TOOL);
  const Finished r = testing_support::run("/bin/sh", argv, env(), work.path());
  ASSERT_EQ(describe(r.status), "exit 0") << r.err;
  expectStandardStreamsOnly(readRecord(record));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Descriptors, allKernels(), kernelName);

}  // namespace
