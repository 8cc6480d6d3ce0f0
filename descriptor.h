// Internal to the drevik library: an owned file descriptor.
#ifndef DREVIK_DESCRIPTOR_H
#define DREVIK_DESCRIPTOR_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace drevik {

// Owns one open file descriptor and closes it when dropped.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      // Linux releases the descriptor even when close reports an error.
      static_cast<void>(::close(old));
    }
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above 2, close-on-exec: the child's standard streams are
// wired onto 0, 1 and 2, and one of ours on those slots (the host runs
// with a standard stream closed) could be overwritten before it is
// copied. 0, or the errno.
inline int keepAboveStandardStreams(Descriptor& fd) noexcept {
  if (fd.get() > STDERR_FILENO) {
    return 0;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return errno;
  }
  fd.reset(moved);
  return 0;
}

// A close-on-exec pipe with both ends above 2. 0, or the errno.
inline int openPipe(Descriptor& readEnd, Descriptor& writeEnd) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errno;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  const int err = keepAboveStandardStreams(readEnd);
  return err != 0 ? err : keepAboveStandardStreams(writeEnd);
}

}  // namespace drevik

#endif  // DREVIK_DESCRIPTOR_H
