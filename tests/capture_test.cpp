// What is kept of protoc's standard error, however the pipe cuts it.
#include "capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using drevik::Capture;

// Written out, not taken from the code, so that a wrong constant fails.
const std::string kWarning = "${GOPATH}/src: warning: directory does not exist.\n";

std::string drevikNote(std::size_t dropped, std::string_view program) {
  return "drevik: " + drevik::plainLeftOutNote(dropped, program);
}

// Feeds `in` to a fresh capture in pieces of `piece` bytes.
std::string captured(const std::string& in, std::size_t piece,
                     std::size_t limit = Capture::kLimit) {
  Capture c(limit, kWarning);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    c.add(std::string_view(in).substr(at, piece));
  }
  return c.text("protoc", drevikNote);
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
      EXPECT_EQ(captured(c.in, piece), c.out) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(Capture, KeepsTheFirstBytesUpToTheLimitAndSaysHowManyWereLeftOut) {
  const struct {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"under", "abc\n", 8, "abc\n"},
      {"exactly", "1234567\n", 8, "1234567\n"},
      {"over, cut mid-line", "1234567\n90\n", 10,
       "1234567\n90\ndrevik: 1 more bytes of protoc's standard error were left out\n"},
      {"over, cut before a newline", "12345678901\n", 4,
       "1234\ndrevik: 8 more bytes of protoc's standard error were left out\n"},
      {"the warning does not count", kWarning + "1234\n" + kWarning + "5678\n", 5,
       "1234\ndrevik: 5 more bytes of protoc's standard error were left out\n"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.in.size()}) {
      EXPECT_EQ(captured(c.in, piece, c.limit), c.out) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(Capture, WithNothingToOmitKeepsEveryLineAndSaysSoPlainly) {
  Capture c(6);
  c.add(kWarning);
  EXPECT_EQ(c.text("prog"), kWarning.substr(0, 6) + "\n" + std::to_string(kWarning.size() - 6) +
                                " more bytes of prog's standard error were left out\n");
}

TEST(Capture, DefaultLimitIsFourMebibytes) {
  const std::string big((std::size_t{4} << 20) + 10, 'x');
  const std::string got = captured(big, 65536);
  EXPECT_EQ(got.substr(0, big.size() - 10), big.substr(0, big.size() - 10));
  EXPECT_EQ(got.substr(big.size() - 10),
            "\ndrevik: 10 more bytes of protoc's standard error were left out\n");
}

}  // namespace
