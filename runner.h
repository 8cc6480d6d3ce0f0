// Internal to the drevik library and its tests; not installed.
#ifndef DREVIK_RUNNER_H
#define DREVIK_RUNNER_H

#include <signal.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "drevik.h"

namespace drevik {

// How runCommand runs its program, beyond the defaults.
struct RunOptions {
  std::string folder;      // the caller's working directory when empty
  std::stop_token stop{};  // SIGTERM, then SIGKILL, once a stop is requested
  // Stop signals the caller blocked only to have them passed on: see
  // CallSignals.
  sigset_t owned{};
  // A whole line of standard error to leave out, with its newline.
  std::string_view omitLine{};
  // The line that ends the kept standard error when some was left out.
  LeftOutNote leftOut = plainLeftOutNote;
};

// Runs `cmd` with `args` as a child process and waits for it to end. The
// child gets the collapsed environment, the null device on standard input
// and output, a pipe on standard error whose bytes the Error hands back
// when it fails, and no other descriptor. A bare name is searched along
// PATH; a name holding "/" is used as it is. It may throw std::bad_alloc;
// the child is killed and reaped however the call ends.
[[nodiscard]] Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                                 const RunOptions& options = {});

}  // namespace drevik

#endif  // DREVIK_RUNNER_H
