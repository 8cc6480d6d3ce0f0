// drevik: run protoc with the Go and Go gRPC plug-ins on "service.proto".
//
// A call blocks until protoc has ended and is safe from several threads
// at once. What it does to the process around it:
//
// Stop signals. While it waits, SIGINT, SIGQUIT, SIGTERM and SIGHUP are
// blocked in the calling thread alone. One sent to that thread is passed
// on to protoc, followed by SIGCONT so that a stopped protoc acts on it,
// and raised again in the thread once protoc has ended, so that the
// host's own handler, or the default action, follows. One sent to the
// whole process is left to the host's other threads for 50 ms. Signals
// the host ignores or blocks are left so, for protoc too.
//
// SIGCHLD. protoc is a child of the host, so its end raises SIGCHLD in
// the host, once per call; the call neither blocks nor takes it. A host
// that reaps any child (waitpid(-1), a SIGCHLD handler that loops) can
// take protoc's status before the call does; the call then fails at step
// `wait` with ECHILD, and never reports another process's status. That
// holds where the call has a pidfd to wait by (Linux 5.4, or a sandbox
// that allows it); where it must wait by pid, such a host that starts a
// child of its own meanwhile may have it given protoc's pid, and the
// call may then wait for that child and take its status. An ignored
// SIGCHLD, or one with SA_NOCLDWAIT, which would have the kernel discard
// protoc's status, is set to the default (keeping the host's handler)
// while any call waits: the host's own children that end meanwhile wait
// as zombies until the last call ends, which puts back what the host had
// and reaps them. protoc starts with SIGCHLD at the default. This is the
// one disposition a call changes; a process the host forks without exec
// meanwhile gets back what the host had, and makes calls of its own.
//
// Cancellation. A call is a cancellation point only while it waits for
// protoc; cancelled there, it kills and reaps protoc, and gives back
// every descriptor and signal state, as the unwinding passes. Elsewhere
// in the call cancellation is disabled, and its state is the caller's
// again when the call returns.
//
// Otherwise: protoc gets no descriptor of the host's but its three
// standard streams; none of the call's own descriptors stays on 0, 1 or
// 2, so a host that closed them does not read or write the call's; it
// is killed if the calling thread ends, or the call is unwound; no
// working directory or environment variable of the process changes. A call needs about 12 KiB of its
// thread's stack, glibc's own thread data included, so PTHREAD_STACK_MIN
// (16 KiB) is enough; 32 KiB under AddressSanitizer.
#ifndef DREVIK_H
#define DREVIK_H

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
    setup,   // drevik's own preparation (null device, pipe, signals, memory)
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
  int signal = 0;           // exit, stopped: the signal that ended protoc, or 0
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

#endif  // DREVIK_H
