// Internal to the drevik library: running one program as a child process
// to its end, for GenerateProtos, the command and the tests.
//
// process/ holds what it takes to run any program as a child and wait for
// it: the PATH search, the environment, the new process up to its execve
// (spawn), the owning Child, the signals of a call, the stop request,
// descriptors, the capture of standard error, and the Error builders. It
// runs whatever program it is given and knows none by name: what drevik
// knows of the program it is for lives beside it, in its own folder, and
// fills in its part of RunOptions.
#ifndef DREVIK_PROCESS_RUN_H
#define DREVIK_PROCESS_RUN_H

#include <signal.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "drevik.h"

namespace drevik {

// How runCommand runs its program, beyond the defaults: the one request
// that GenerateProtos and the command fill in.
struct RunOptions {
  std::string folder;      // the caller's working directory when empty
  std::stop_token stop{};  // SIGTERM, then SIGKILL, once a stop is requested
  // Termination signals the caller blocked only to have them passed on (the
  // command does, before anything else, so that none is lost): they are
  // taken even when sent to the whole process, the child starts with
  // them unblocked, and they are left pending when the call returns.
  sigset_t owned{};
  // A whole line of standard error to leave out, with its newline.
  std::string_view omitLine{};
  // What starts the line that ends the kept standard error when some was
  // left out, as "drevik: " for the command's own lines.
  std::string_view noteLead{};
};

// Runs `cmd` with `args` as a child process and waits for it to end. The
// child gets the collapsed environment, the null device on standard input
// and output, a pipe on standard error whose bytes the Error hands back
// when it fails, and no other descriptor. A bare name is searched along
// PATH; a name holding "/" is used as it is. It may throw std::bad_alloc;
// the child is killed and reaped however the call ends. Defined in
// cmd.cpp, beside GenerateProtos.
[[nodiscard]] Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                                 const RunOptions& options = {});

}  // namespace drevik

#endif  // DREVIK_PROCESS_RUN_H
