// A fixture that runs the built drevik with the stand-in protoc as the
// only protoc on PATH, in a folder of its own.
#ifndef DREVIK_TESTS_TOOL_FIXTURE_H
#define DREVIK_TESTS_TOOL_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

// How drevik is started: as it is, or under the `restricted` wrapper that
// takes away pidfds, clone3 and close_range, as an old kernel would, or
// refuses them with EPERM, as a container's sandbox does.
enum class Kernel { current, old, sandbox };

inline std::string kernelName(const ::testing::TestParamInfo<Kernel>& info) {
  switch (info.param) {
    case Kernel::current:
      return "CurrentKernel";
    case Kernel::old:
      return "OldKernel";
    case Kernel::sandbox:
      return "Sandbox";
  }
  return "Unknown";
}

// The `restricted` mode for `kernel`; "" for the current one.
inline std::string restrictedMode(Kernel kernel) {
  return kernel == Kernel::old ? "old-kernel" : kernel == Kernel::sandbox ? "sandbox" : "";
}

inline auto allKernels() {
  return ::testing::Values(Kernel::current, Kernel::old, Kernel::sandbox);
}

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

// The same, run once as it is and once on an "old kernel".
class KernelToolTest : public ToolTest, public ::testing::WithParamInterface<Kernel> {
 protected:
  [[nodiscard]] testing_support::Started launchOn(
      const std::vector<std::string>& e, const testing_support::Options& options = {}) const {
    return launch(e, options, {}, GetParam());
  }
};

#endif  // DREVIK_TESTS_TOOL_FIXTURE_H
