// The kernels the tool and host suites run on, as test parameters.
#ifndef DREVIK_TESTS_KERNEL_H
#define DREVIK_TESTS_KERNEL_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// How a program is started: as it is, or under the `restricted` wrapper
// that takes away pidfds, clone3 and close_range, as an old kernel would,
// or refuses them with EPERM, as a container's sandbox does.
enum class Kernel { current, old, sandbox };

// "CurrentKernel", "OldKernel" or "Sandbox": what a test's name ends in.
inline std::string kernelLabel(Kernel kernel) {
  switch (kernel) {
    case Kernel::current:
      return "CurrentKernel";
    case Kernel::old:
      return "OldKernel";
    case Kernel::sandbox:
      return "Sandbox";
  }
  return "Unknown";
}

// So that a failed test names its kernel rather than printing its bytes.
inline void PrintTo(Kernel kernel, std::ostream* os) { *os << kernelLabel(kernel); }

inline std::string kernelName(const ::testing::TestParamInfo<Kernel>& info) {
  return kernelLabel(info.param);
}

// The `restricted` mode for `kernel`; "" for the current one.
inline std::string restrictedMode(Kernel kernel) {
  return kernel == Kernel::old ? "old-kernel" : kernel == Kernel::sandbox ? "sandbox" : "";
}

inline auto allKernels() {
  return ::testing::Values(Kernel::current, Kernel::old, Kernel::sandbox);
}

#endif  // DREVIK_TESTS_KERNEL_H
