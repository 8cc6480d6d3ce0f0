// What the built drevik reports of protoc's end: the replay of its
// standard error, its bounds, and the edges of the report itself.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::Finished;
using testing_support::TempDir;

const std::string kWarning = "${GOPATH}/src: warning: directory does not exist.\n";

using Report = ToolTest;

TEST_F(Report, ReplayLeavesOutOnlyTheGopathWarning) {
  // Two near misses must survive: the warning without its leading dollar sign and the warning
  // indented by two spaces. Only the exact line that comes first is dropped.
  const std::string kept = "service.proto:1:1: Expected top-level statement.\n" + kWarning.substr(1) +
                           "  " + kWarning;
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=" + kWarning + kept, "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(describe(r.status), "exit 1");
  EXPECT_EQ(r.err, kept + "drevik: protoc exited with status 1\n");
}

// The message has no newline at its end, so the tool has to add one before its own line.
TEST_F(Report, OwnLineAlwaysStartsALine) {
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=went wrong", "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(r.err, "went wrong\ndrevik: protoc exited with status 1\n");
}

TEST_F(Report, ClosedStandardErrorKeepsProtocsStatus) {
  const Finished r = testing_support::finish(launch(
      env({"FAKE_PROTOC_STDERR=went wrong\n", "FAKE_PROTOC_EXIT=3"}), {.brokenStderr = true}));
  EXPECT_EQ(describe(r.status), "exit 3");
}

// Starting a script whose interpreter is missing fails with the same "No such file or directory"
// as a missing program. The error alone therefore cannot decide the status; that the file was
// found does.
TEST_F(Report, FoundButUnstartableIs126WhateverTheReason) {
  TempDir broken;
  testing_support::writeFile(broken / "protoc", "#!/nonexistent/sh\n", 0755);
  const Finished r = tool({"PATH=" + broken.path()});
  EXPECT_EQ(describe(r.status), "exit 126");
  EXPECT_EQ(r.err, "drevik: cannot start " + (broken / "protoc") + ": No such file or directory\n");
}

TEST_F(Report, KeepsTheFirstFourMebibytesAndSaysHowMuchWasLeftOut) {
  const std::size_t kept = std::size_t{4} << 20;
  const std::size_t extra = std::size_t{1} << 20;
  const Finished r = tool(
      env({"FAKE_PROTOC_STDERR_BYTES=" + std::to_string(kept + extra), "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(describe(r.status), "exit 1");
  const std::string tail = "\ndrevik: " + std::to_string(extra) +
                           " more bytes of protoc's standard error were left out\n"
                           "drevik: protoc exited with status 1\n";
  ASSERT_EQ(r.err.size(), kept + tail.size());
  // The filler is all x, so the first other character must be the newline that opens the tail, at
  // index 4194304.
  EXPECT_EQ(r.err.find_first_not_of('x'), kept);
  EXPECT_EQ(r.err.substr(kept), tail);
}

// The kernel's count of drevik's peak resident and its shared memory, as
// the stand-in reads them once it has written `bytes` of standard error.
struct Memory {
  // A value of -1 remains if the line could not be parsed.
  long peakKb = -1;
  long sharedKb = -1;
};

class Bounds : public ToolTest {
 protected:
  // The checks are EXPECT because ASSERT needs a function returning void. The error output is
  // empty although bytes were written, since a run that ends with 0 replays nothing.
  Memory memoryAfter(long bytes) {
    const std::string file = scratch / "memory";
    const Finished r = tool(env({"FAKE_PROTOC_STDERR_BYTES=" + std::to_string(bytes),
                                 "FAKE_PROTOC_PARENT_MEMORY=" + file}));
    EXPECT_EQ(describe(r.status), "exit 0") << r.err;
    EXPECT_EQ(r.err, "");
    Memory m;
    const std::string text = testing_support::readFile(file);
    EXPECT_EQ(std::sscanf(text.c_str(), "VmHWM: %ld kB RssShmem: %ld kB", &m.peakKb, &m.sharedKb),
              2)
        << text;
    return m;
  }
};

// The run with 100 bytes sets the baseline. The peak is a high-water mark, so even a buffer freed
// before the reading would count.
TEST_F(Bounds, GigabyteOfStandardErrorLeavesMemoryAtItsUsualSize) {
  const Memory usual = memoryAfter(100);
  const Memory big = memoryAfter(1L << 30);
  // The 4 MiB kept, and a little room for the allocator.
  EXPECT_LE(big.peakKb, usual.peakKb + 5 * 1024) << "usual " << usual.peakKb << " kB";
  // Checked apart from the peak, so that a capture growing in shared memory shows up too.
  EXPECT_LE(big.sharedKb, usual.sharedKb + 64);
}

// The limit survives exec, and 100 blocks are at most 102400 bytes, so a capture written to a
// regular file would fail before 200000. The shell sees the tool's path as $0.
TEST_F(Bounds, FileSizeLimitDoesNotApplyToTheCapture) {
  const Finished r = testing_support::run(
      "/bin/sh", {"sh", "-c", "ulimit -f 100 && exec \"$0\"", DREVIK_TOOL},
      env({"FAKE_PROTOC_STDERR_BYTES=200000"}), work.path());
  EXPECT_EQ(describe(r.status), "exit 0");
  EXPECT_EQ(r.err, "");
}

// A descendant that keeps the pipe open holds back end of file for 5 seconds, so finishing within
// 3 shows that the tool does not wait for it. What stands between protoc's message and the final
// line is left open.
TEST_F(Bounds, DescendantStillWritingNeitherGarblesNorDelays) {
  const auto begin = std::chrono::steady_clock::now();
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=protoc's own message\n", "FAKE_PROTOC_EXIT=1",
                               "FAKE_PROTOC_DESCENDANT_MS=5000"}));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(describe(r.status), "exit 1");
  EXPECT_EQ(r.err.rfind("protoc's own message\n", 0), 0U) << r.err.substr(0, 200);
  const std::string tail = "drevik: protoc exited with status 1\n";
  // Without this guard the subtraction below could wrap around for a short output.
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
