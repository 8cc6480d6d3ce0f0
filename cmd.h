// Internal to the drevik library, beside cmd.cpp, which defines all of
// it: runCommand, the runner beneath GenerateProtos, which would run any
// program the same way; runProtoc, what GenerateProtos and the command
// call; and the command's text for a failure. For the command and the
// tests; never installed, as a consumer's include path holds drevik.h
// alone.
#ifndef DREVIK_CMD_H
#define DREVIK_CMD_H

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
  sigset_t blockedForCall{};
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
// the child is killed and reaped however the call ends.
[[nodiscard]] Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                                 const RunOptions& options = {});

// Runs protoc in `options.folder` with `options.stop` and
// `options.blockedForCall`, and protoc's own part of the options filled
// in, and adds the hint to a failure. Never throws but a forced unwind:
// running out of memory is an Error of step setup with ENOMEM.
[[nodiscard]] Outcome runProtoc(RunOptions options);

// What the command writes to standard error for `e`: the diagnostics,
// then its own line, "drevik: " and the description, as "drevik: protoc
// exited with status 1", then each line of the hint after "drevik: hint: ".
[[nodiscard]] std::string commandReport(const Error& e);

}  // namespace drevik

#endif  // DREVIK_CMD_H
