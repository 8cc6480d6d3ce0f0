// Internal to the drevik library: the child process as one owning value,
// from its start to its end.
#ifndef DREVIK_PROCESS_CHILD_H
#define DREVIK_PROCESS_CHILD_H

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/call_signals.h"
#include "process/cancel.h"
#include "process/capture.h"
#include "process/descriptor.h"
#include "process/result.h"
#include "process/stop_request.h"

namespace drevik {

// What to run: `path` is executed with `argv` and `env` in `folder` (the
// caller's working directory when empty), with `mask` as its signal mask.
// `name` is the program as the caller named it, for the descriptions.
struct Command {
  std::string name;
  std::string path;
  std::vector<char*> argv;
  // The environment: `given` as it is where `env` is empty, else `env`,
  // given collapsed.
  char* const* given = nullptr;
  std::vector<char*> env;
  std::string folder;
  sigset_t mask{};

  [[nodiscard]] char* const* envp() const { return env.empty() ? given : env.data(); }
};

// How the child ended: its exit status, or the signal that ended it, and
// whether a stop request was acted on first.
struct Ended {
  int status = 0;
  int signal = 0;
  bool stopActedOn = false;
};

// A started child: its pid, its pidfd where the kernel gives one, its
// process group, and the reading end of its standard error. Each signal
// it is sent reaches the group too. Dropped before it was waited for (an
// exception, a cancelled thread), it kills the child and its group, and
// reaps the child.
class Child {
 public:
  // Starts `c` with the null device on standard input and output and a
  // pipe on standard error, and nothing else open.
  [[nodiscard]] static Result<Child> start(const Command& c);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Waits for the child to end and reaps it, meanwhile keeping its
  // standard error in `capture`, passing on each signal `signals` gives,
  // and stopping it as `stop` says. Stops reading once the child has
  // ended, whoever else still holds the pipe. Its poll is the one place
  // where `cancel` lets the call be cancelled.
  [[nodiscard]] Result<Ended> wait(CallSignals& signals, StopRequest& stop, Capture& capture,
                                   const CancelOnlyInWait& cancel);

 private:
  Child(pid_t pid, Descriptor pidfd, pid_t group, Descriptor errPipe, std::string name) noexcept
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        group_(group),
        errPipe_(std::move(errPipe)),
        name_(std::move(name)) {}

  [[nodiscard]] Result<std::optional<Ended>> reapIfEnded();
  void passOnSignals(CallSignals& signals, CallSignals::Clock::time_point now) const;
  void send(int sig) const;
  void sendWithContinue(int sig) const;

  pid_t pid_ = -1;  // -1 once reaped
  Descriptor pidfd_;
  pid_t group_ = -1;    // its process group, led by it, or -1 for none
  Descriptor errPipe_;  // the reading end of its standard error's pipe
  std::string name_;    // the program as the caller named it, for the messages
};

}  // namespace drevik

#endif  // DREVIK_PROCESS_CHILD_H
