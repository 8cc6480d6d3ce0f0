// Internal to the drevik library: owned file descriptors.
#ifndef DREVIK_PROCESS_DESCRIPTOR_H
#define DREVIK_PROCESS_DESCRIPTOR_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "process/failure.h"
#include "process/result.h"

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

// `fd` itself, or in its place a close-on-exec copy of it above 2 when
// it is one of 0, 1 and 2, where a host that closed its standard streams
// would read and write what it takes for its own: -1, `fd` closed, when
// no copy can be had, with errno set. For what the kernel numbers itself
// (a pidfd) or is read at once.
[[nodiscard]] inline int liftAboveStandardStreams(int fd) noexcept {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  static_cast<void>(::close(fd));
  errno = err;
  return moved;
}

// `fd`, just made by a call that gives -1 and errno when it fails, owned
// and above 2 (liftAboveStandardStreams): the child's standard streams
// are wired onto 0, 1 and 2, and one of ours there (a host that runs
// with a standard stream closed) could be overwritten before it is
// copied. `cannotMake` or `cannotMove` describes a failure, made text
// only then.
[[nodiscard]] inline Result<Descriptor> aboveStandardStreams(int fd, std::string_view cannotMake,
                                                             std::string_view cannotMove) {
  if (fd < 0) {
    return failure(Error::Step::setup, errno, std::string(cannotMake));
  }
  Descriptor moved(liftAboveStandardStreams(fd));
  if (!moved) {
    return failure(Error::Step::setup, errno, std::string(cannotMove));
  }
  return moved;
}

// A close-on-exec pipe with both ends above 2, blocking.
struct Pipe {
  Descriptor read;
  Descriptor write;

  // `failed` describes a failure.
  [[nodiscard]] static Result<Pipe> open(std::string_view failed) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return failure(Error::Step::setup, errno, std::string(failed));
    }
    const bool moved = fds[0] <= STDERR_FILENO || fds[1] <= STDERR_FILENO;
    Result<Descriptor> read = aboveStandardStreams(fds[0], failed, failed);
    Result<Descriptor> write = aboveStandardStreams(fds[1], failed, failed);
    if (!read.ok()) {
      return std::move(read).error();
    }
    if (!write.ok()) {
      return std::move(write).error();
    }
    Pipe pipe{std::move(read).value(), std::move(write).value()};
    if (moved) {
      pipe.discardStrayBytes();
    }
    return pipe;
  }

 private:
  // What a host wrote to its closed standard stream while an end sat
  // there, before it was moved: no one else can write to it now.
  void discardStrayBytes() const {
    char buf[64];
    int left = 0;
    while (::ioctl(read.get(), FIONREAD, &left) == 0 && left > 0) {
      const auto want = static_cast<std::size_t>(left) < sizeof buf ? left : sizeof buf;
      if (::read(read.get(), buf, static_cast<std::size_t>(want)) <= 0) {
        return;
      }
    }
  }
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_DESCRIPTOR_H
