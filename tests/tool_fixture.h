// A fixture that runs the built drevik with the stand-in protoc as the
// only protoc on PATH, in a folder of its own.
#ifndef DREVIK_TESTS_TOOL_FIXTURE_H
#define DREVIK_TESTS_TOOL_FIXTURE_H

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0);
  }

  [[nodiscard]] std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + bin.path(), "FAKE_PROTOC_RECORD=" + record};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  [[nodiscard]] testing_support::Started launch(
      const std::vector<std::string>& e, const testing_support::Options& options = {},
      std::vector<std::string> args = {}) const {
    args.insert(args.begin(), "drevik");
    return testing_support::start(DREVIK_TOOL, args, e, work.path(), options);
  }

  [[nodiscard]] testing_support::Finished tool(const std::vector<std::string>& e,
                                               std::vector<std::string> args = {}) const {
    return testing_support::finish(launch(e, {}, std::move(args)));
  }

  testing_support::TempDir bin;
  testing_support::TempDir work;
  testing_support::TempDir scratch;
  std::string record = scratch / "record";
};

#endif  // DREVIK_TESTS_TOOL_FIXTURE_H
