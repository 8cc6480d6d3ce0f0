// The built drevik, end to end: how much of protoc's standard error it
// keeps, and what that costs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::Finished;

using Replay = ToolTest;

// Its last 60 KiB are written while drevik is halted, and protoc has
// ended before drevik goes on: they are in the pipe, for drevik to read
// after the end.
TEST_F(Replay, LargeStandardErrorIsReplayedWhole) {
  const Finished r = tool(env({"FAKE_PROTOC_STDERR_BYTES=" + std::to_string(3000000 - 61440),
                               "FAKE_PROTOC_PARENT_STOPPED_BYTES=61440", "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(describe(r.status), "exit 1");
  // The stand-in's bytes end without a newline, so drevik starts its line.
  const std::string tail = "\ndrevik: protoc exited with status 1\n";
  ASSERT_EQ(r.err.size(), 3000000 + tail.size());
  EXPECT_EQ(r.err.find_first_not_of('x'), 3000000U);
  EXPECT_EQ(r.err.substr(3000000), tail);
}

TEST_F(Replay, KeepsTheFirstFourMebibytesAndSaysHowMuchWasLeftOut) {
  const std::size_t kept = std::size_t{4} << 20;
  const std::size_t extra = std::size_t{1} << 20;
  const Finished r =
      tool(env({"FAKE_PROTOC_STDERR_BYTES=" + std::to_string(kept + extra), "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(describe(r.status), "exit 1");
  const std::string tail =
      "\ndrevik: 1048576 more bytes of protoc's standard error were left out\n"
      "drevik: protoc exited with status 1\n";
  ASSERT_EQ(r.err.size(), kept + tail.size());
  EXPECT_EQ(r.err.find_first_not_of('x'), kept);
  EXPECT_EQ(r.err.substr(kept), tail);
}

// The kernel's count of drevik's peak resident and its shared memory, as
// the stand-in reads them once it has written `bytes` of standard error.
struct Memory {
  long peakKb = -1;
  long sharedKb = -1;
};

class Bounds : public ToolTest {
 protected:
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

TEST_F(Bounds, GigabyteOfStandardErrorLeavesMemoryAtItsUsualSize) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so the capture's
  // smaller steps stay resident; the plain builds measure this.
  GTEST_SKIP() << "freed memory is held by the sanitizer";
#endif
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of every block the capture's reads touched
  // stays resident.
  GTEST_SKIP() << "the sanitizer's shadow memory grows with the memory touched";
#endif
  const Memory usual = memoryAfter(100);
  const Memory big = memoryAfter(1L << 30);
  // The 4 MiB kept, and a little room for the allocator.
  EXPECT_LE(big.peakKb, usual.peakKb + 5 * 1024) << "usual " << usual.peakKb << " kB";
  EXPECT_LE(big.sharedKb, usual.sharedKb + 64);
}

TEST_F(Bounds, FileSizeLimitDoesNotApplyToTheCapture) {
  const Finished r = afterShell("ulimit -f 100", env({"FAKE_PROTOC_STDERR_BYTES=200000"}));
  EXPECT_EQ(describe(r.status), "exit 0");
  EXPECT_EQ(r.err, "");
}

// A bound generous enough for a loaded machine: the descendant writes for
// 20 s, and drevik must not wait for it.
TEST_F(Bounds, DescendantStillWritingNeitherGarblesNorDelays) {
  const auto begin = std::chrono::steady_clock::now();
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=protoc's own message\n", "FAKE_PROTOC_EXIT=1",
                               "FAKE_PROTOC_DESCENDANT_MS=20000"}));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(describe(r.status), "exit 1");
  EXPECT_EQ(r.err.rfind("protoc's own message\n", 0), 0U) << r.err.substr(0, 200);
  const std::string tail = "drevik: protoc exited with status 1\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
