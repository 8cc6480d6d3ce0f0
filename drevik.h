// drevik: run protoc with the Go and Go gRPC plug-ins on "service.proto".
#ifndef DREVIK_H
#define DREVIK_H

#include <optional>
#include <string>

namespace drevik {

// Owns one open file descriptor and closes it when dropped.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;

 private:
  int fd_ = -1;
};

// Why running a program failed. A run that succeeded has no Error at all.
struct Error {
  enum class Step {
    lookup,  // the program was not found along PATH
    setup,   // the runner's own preparation (null device, capture, signals)
    start,   // the program was found but could not be started
    wait,    // waiting for the started program failed
    exit,    // the program ended with a non-zero status or by a signal
  };

  Step step = Step::lookup;
  int errnum = 0;  // lookup, setup, start, wait: the errno value
  int status = 0;  // exit: the exit status, when signal is 0
  int signal = 0;  // exit: the signal that ended the program, or 0
  std::string description;  // one line, no trailing newline
  // exit: everything the program wrote to its standard error, positioned
  // at the start; empty for the other steps.
  Descriptor diagnostics;
};

// Absent when the program ran and exited with status 0.
using Outcome = std::optional<Error>;

// Runs `protoc -I .:${GOPATH}/src --go_out=. --go-grpc_out=. service.proto`
// in the current directory, the program found along PATH, and waits for it.
// Prints nothing; the outcome says what happened.
[[nodiscard]] Outcome GenerateProtos();

}  // namespace drevik

#endif  // DREVIK_H
