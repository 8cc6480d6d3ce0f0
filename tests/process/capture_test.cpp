// What is kept of protoc's standard error, however the pipe cuts it.
#include "process/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using drevik::Capture;

// Written out, not taken from the code, so that a wrong constant fails.
const std::string kWarning = "${GOPATH}/src: warning: directory does not exist.\n";

// What a fresh capture keeps of `in`, fed to it in pieces of `piece`
// bytes, and how many bytes it left out.
std::pair<std::string, std::size_t> captured(const std::string& in, std::size_t piece,
                                             std::size_t limit = Capture::kLimit) {
  Capture c(limit, kWarning);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    c.add(std::string_view(in).substr(at, piece));
  }
  drevik::Captured got = c.take();
  return {std::move(got.kept), got.leftOut};
}

TEST(Capture, LeavesOutExactlyTheGopathWarningLine) {
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"alone", kWarning, ""},
      {"first", kWarning + "service.proto:3:1: Expected \";\".\n",
       "service.proto:3:1: Expected \";\".\n"},
      {"between and twice", "a\n" + kWarning + "b\n" + kWarning, "a\nb\n"},
      {"not at a line start", "x" + kWarning, "x" + kWarning},
      {"longer line", kWarning.substr(0, kWarning.size() - 1) + " really\n",
       kWarning.substr(0, kWarning.size() - 1) + " really\n"},
      {"unterminated at the end", kWarning.substr(0, kWarning.size() - 1),
       kWarning.substr(0, kWarning.size() - 1)},
      {"a prefix, then other text", "${GOPATH}/src: error\n", "${GOPATH}/src: error\n"},
      {"no newline at the end", "went wrong", "went wrong"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.in.size() + 1; ++piece) {
      EXPECT_EQ(captured(c.in, piece), std::make_pair(c.out, std::size_t{0}))
          << c.what << ", pieces of " << piece;
    }
  }
}

TEST(Capture, KeepsTheFirstBytesUpToTheLimitAndCountsTheRest) {
  const struct {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string kept;
    std::size_t leftOut;
  } cases[] = {
      {"under", "abc\n", 8, "abc\n", 0},
      {"exactly", "1234567\n", 8, "1234567\n", 0},
      {"over, cut mid-line", "1234567\n90\n", 10, "1234567\n90", 1},
      {"over, cut before a newline", "12345678901\n", 4, "1234", 8},
      {"the warning does not count", kWarning + "1234\n" + kWarning + "5678\n", 5, "1234\n", 5},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.in.size()}) {
      EXPECT_EQ(captured(c.in, piece, c.limit), std::make_pair(c.kept, c.leftOut))
          << c.what << ", pieces of " << piece;
    }
  }
}

TEST(Capture, WithNothingToOmitKeepsEveryLine) {
  Capture c(6);
  c.add(kWarning);
  const drevik::Captured got = c.take();
  EXPECT_EQ(got.kept, kWarning.substr(0, 6));
  EXPECT_EQ(got.leftOut, kWarning.size() - 6);
}

TEST(Capture, DefaultLimitIsFourMebibytes) {
  const std::string big((std::size_t{4} << 20) + 10, 'x');
  const auto [kept, leftOut] = captured(big, 65536);
  EXPECT_EQ(kept, big.substr(0, big.size() - 10));
  EXPECT_EQ(leftOut, 10U);
}

}  // namespace

// --- What a full capture costs: the limit and the room for a line more,
// so that the note the caller adds never makes the string grow again.
namespace {

TEST(CaptureRoom, AFullCaptureTakesItsNoteWithoutGrowing) {
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    Capture c;
    const std::string chunk(piece, 'x');
    for (std::size_t fed = 0; fed <= Capture::kLimit; fed += piece) {
      c.add(chunk);
    }
    drevik::Captured got = c.take();
    ASSERT_EQ(got.kept.size(), Capture::kLimit);
    const std::size_t capacity = got.kept.capacity();
    EXPECT_LT(capacity, Capture::kLimit + 4096);
    got.kept += "\n" + std::string(Capture::kLineRoom - 1, 'n');
    EXPECT_EQ(got.kept.capacity(), capacity);
  }
}

}  // namespace
