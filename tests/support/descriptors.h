// What a test and a host program both count of their own descriptors.
// Header-only, allocating nothing and throwing nothing, so that the host
// programs, built without exceptions and with their own operator new,
// take it as it is.
#ifndef DREVIK_TESTS_DESCRIPTORS_H
#define DREVIK_TESTS_DESCRIPTORS_H

#include <fcntl.h>

namespace testing_support {

// How many of descriptors 0 to 1023 this process has open.
inline int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    n += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  }
  return n;
}

}  // namespace testing_support

#endif  // DREVIK_TESTS_DESCRIPTORS_H
