// Internal to the drevik library: an owned file descriptor.
#ifndef DREVIK_DESCRIPTOR_H
#define DREVIK_DESCRIPTOR_H

#include <unistd.h>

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

}  // namespace drevik

#endif  // DREVIK_DESCRIPTOR_H
