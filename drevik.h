// drevik: run protoc with the Go and Go gRPC plug-ins on "service.proto".
//
// A call blocks until protoc has ended and is safe from several threads
// at once. What it does to the program around it (termination signals,
// SIGCHLD, descriptors, the calling thread's stack, cancellation) is told
// in library.md: in /usr/share/doc/libdrevik-dev from the Debian package,
// share/doc/drevik under the prefix of `cmake --install`, doc/ in the
// source.
#ifndef DREVIK_H
#define DREVIK_H

#if __cplusplus < 201703L
#error "drevik.h needs C++17 or later: compile with -std=c++17"
#else

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

namespace drevik {

// Why running protoc failed. A run that succeeded has no Error at all.
struct Error {
  enum class Step {
    lookup,  // protoc was not found along PATH
    setup,   // drevik's own preparation (null device, pipe, signals, memory,
             // the new process, also one a signal ended before protoc ran)
    start,   // protoc was found but could not be started
    wait,    // waiting for the started protoc failed
    exit,    // protoc ended with a non-zero status or by a signal
    // protoc ended non-zero or by a signal after a stop request was acted
    // on (SIGTERM sent while protoc ran), or a stop came before protoc
    // started. A protoc that exits 0 is a success, stop or no stop; one
    // that had ended before the stop is reported by its own end, `exit`.
    stopped,
  };

  Step step = Step::lookup;
  int errnum = 0;           // lookup, setup, start, wait: the errno value
  int status = 0;           // exit, stopped: the exit status, when signal is 0
  int signal = 0;           // exit, stopped: the signal that ended protoc, or 0;
                            // setup: the one that ended the new process
  std::string description;  // one line, no trailing newline
  // exit, stopped: protoc's standard error as the command shows it: the
  // first 4 MiB, without protoc's warning about the missing
  // "${GOPATH}/src", and a last line saying how much was left out, if
  // anything was. Empty for the other steps.
  std::string diagnostics;
  // What to do next, for the failures whose cause is known: one line or
  // more, each ending with a newline. Empty when there is nothing to say.
  std::string hint;
};

// "lookup", "setup", "start", "wait", "exit" or "stopped".
[[nodiscard]] std::string_view stepName(Error::Step step) noexcept;

// Absent when protoc ran and exited with status 0.
using Outcome = std::optional<Error>;

// Runs `protoc -I .:${GOPATH}/src --go_out=. --go-grpc_out=. service.proto`
// in the current directory, the program found along PATH, and waits for it.
// Prints nothing; the outcome says what happened. Throws nothing but the
// unwinding of a cancelled thread.
[[nodiscard]] Outcome GenerateProtos();

// The same in `folder`, without changing the host's working directory.
// Relative entries of PATH are taken from `folder`, as protoc would see
// them there.
[[nodiscard]] Outcome GenerateProtos(const std::filesystem::path& folder);

#if defined(__cpp_lib_jthread)
// The same, and once a stop is requested on `stop`, protoc is sent
// SIGTERM, and SIGKILL if it has not ended 2 seconds later (each with a
// SIGCONT); the Error's step is then `stopped` unless protoc exited 0.
// A stop requested before protoc started starts nothing. Declared where
// the standard library has std::stop_token (C++20); the rest of this
// header needs C++17.
[[nodiscard]] Outcome GenerateProtos(const std::filesystem::path& folder, std::stop_token stop);
#endif

}  // namespace drevik

#endif  // C++17
#endif  // DREVIK_H
