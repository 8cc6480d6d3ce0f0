// Internal to the drevik library: starting the child and waiting for it.
#ifndef DREVIK_CHILD_H
#define DREVIK_CHILD_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "capture.h"
#include "descriptor.h"
#include "drevik.h"
#include "signals.h"

namespace drevik {

// What to run: `path` is executed with `argv` and `env` in `folder` (the
// caller's working directory when empty).
struct Command {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> env;
  std::string folder;
};

// The null device on standard input and output, a pipe on standard error.
struct Streams {
  Descriptor in;
  Descriptor out;
  Descriptor errRead;
  Descriptor errWrite;
};

[[nodiscard]] Outcome openStreams(Streams& s);

// A started child, watched through a pidfd when the kernel offers one.
struct Child {
  pid_t pid = -1;
  Descriptor pidfd;
};

// How the child ended: its exit status, or the signal that ended it.
struct Ended {
  int status = 0;
  int signal = 0;
};

// Starts the child with `mask` as its signal mask and `defaults` at their
// default action. The child's ends of `s` are closed once it runs.
[[nodiscard]] Outcome startChild(const Command& c, Streams& s, const sigset_t& mask,
                                 const sigset_t& defaults, Child& child);

// Waits for the child to end and reaps it, meanwhile reading its standard
// error into `capture` and passing on each signal `signals` takes. Stops
// reading once the child has ended, whoever else holds the pipe.
[[nodiscard]] Outcome awaitChild(Child& child, const std::string& name, Streams& s,
                                 CallerSignals& signals, Capture& capture, Ended& ended);

}  // namespace drevik

#endif  // DREVIK_CHILD_H
