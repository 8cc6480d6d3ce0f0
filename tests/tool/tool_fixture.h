// A fixture that runs the built drevik with the stand-in protoc as the
// only protoc on PATH, in a folder of its own.
#ifndef DREVIK_TESTS_TOOL_FIXTURE_H
#define DREVIK_TESTS_TOOL_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "support.h"

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0); }

  [[nodiscard]] std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PATH=" + bin.path(), "FAKE_PROTOC_RECORD=" + record};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  [[nodiscard]] testing_support::Started launch(const std::vector<std::string>& e,
                                                const testing_support::Options& options = {},
                                                std::vector<std::string> args = {},
                                                Kernel kernel = Kernel::current) const {
    if (kernel != Kernel::current) {
      args.insert(args.begin(), {"restricted", restrictedMode(kernel), DREVIK_TOOL});
      return testing_support::start(RESTRICTED, args, e, work.path(), options);
    }
    args.insert(args.begin(), "drevik");
    return testing_support::start(DREVIK_TOOL, args, e, work.path(), options);
  }

  [[nodiscard]] testing_support::Finished tool(const std::vector<std::string>& e,
                                               std::vector<std::string> args = {}) const {
    return testing_support::finish(launch(e, {}, std::move(args)));
  }

  // drevik started by sh after `script`, which may set limits or open
  // descriptors first.
  [[nodiscard]] testing_support::Finished afterShell(const std::string& script,
                                                     const std::vector<std::string>& e) const {
    return testing_support::run("/bin/sh", {"sh", "-c", script + " && exec \"$0\"", DREVIK_TOOL}, e,
                                work.path());
  }

  testing_support::TempDir bin;
  testing_support::TempDir work;
  testing_support::TempDir scratch;
  std::string record = scratch / "record";
};

// The same, on the current kernel, an old one and in a sandbox.
class KernelToolTest : public ToolTest, public ::testing::WithParamInterface<Kernel> {
 protected:
  [[nodiscard]] testing_support::Started launchOn(
      const std::vector<std::string>& e, const testing_support::Options& options = {}) const {
    return launch(e, options, {}, GetParam());
  }
};

#endif  // DREVIK_TESTS_TOOL_FIXTURE_H
