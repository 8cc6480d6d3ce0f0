// drevik: run protoc with the Go and Go gRPC plug-ins on "service.proto".
//
// The call blocks until protoc has ended and is safe from several threads
// at once. While any call waits, SIGINT and SIGQUIT are ignored by the
// whole process and an ignored SIGCHLD is set to the default, as system()
// does; the last call to end puts back what the host had. A SIGTERM or
// SIGHUP that reaches the calling thread is passed on to protoc and then
// raised again in that thread once protoc has ended, so the host's own
// handler, or the default action, follows. Signals the host ignores or
// blocks are left so, for protoc too. SIGCHLD is neither blocked nor
// taken, and protoc is the only child the call waits for.
#ifndef DREVIK_H
#define DREVIK_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drevik {

// Why running protoc failed. A run that succeeded has no Error at all.
struct Error {
  enum class Step {
    lookup,  // protoc was not found along PATH
    setup,   // drevik's own preparation (null device, pipe, signals)
    start,   // protoc was found but could not be started
    wait,    // waiting for the started protoc failed
    exit,    // protoc ended with a non-zero status or by a signal
  };

  Step step = Step::lookup;
  int errnum = 0;  // lookup, setup, start, wait: the errno value
  int status = 0;  // exit: the exit status, when signal is 0
  int signal = 0;  // exit: the signal that ended protoc, or 0
  std::string description;  // one line, no trailing newline
  // exit: protoc's standard error as the command shows it: the first
  // 4 MiB, without protoc's warning about the missing "${GOPATH}/src",
  // and a last line saying how much was left out, if anything was.
  // Empty for the other steps.
  std::string diagnostics;
};

// "lookup", "setup", "start", "wait" or "exit".
[[nodiscard]] std::string_view stepName(Error::Step step) noexcept;

// Absent when protoc ran and exited with status 0.
using Outcome = std::optional<Error>;

// Runs `protoc -I .:${GOPATH}/src --go_out=. --go-grpc_out=. service.proto`
// in the current directory, the program found along PATH, and waits for it.
// Prints nothing; the outcome says what happened.
[[nodiscard]] Outcome GenerateProtos();

// The same in `folder`, without changing the host's working directory.
// Relative entries of PATH are taken from `folder`, as protoc would see
// them there.
[[nodiscard]] Outcome GenerateProtos(const std::filesystem::path& folder);

}  // namespace drevik

#endif  // DREVIK_H
