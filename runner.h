// Internal to the drevik library and its tests; not installed.
#ifndef DREVIK_RUNNER_H
#define DREVIK_RUNNER_H

#include <string>
#include <vector>

#include "drevik.h"

namespace drevik {

// Runs `cmd` with `args` as a child process in `folder` (the caller's
// working directory when empty) and waits for it to end. The child gets
// the collapsed environment, the null device on standard input and output,
// and a pipe on standard error whose bytes the Error hands back when it
// fails. A bare name is searched along PATH; a name holding "/" is used
// as it is.
[[nodiscard]] Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                                 const std::string& folder = {});

// An Error of `step` whose description is `what`, followed by the text of
// `errnum` when it is not 0.
[[nodiscard]] Error failure(Error::Step step, int errnum, std::string what);

// "SIGTERM" and the like; "signal N" for one without a name.
[[nodiscard]] std::string signalName(int sig);

}  // namespace drevik

#endif  // DREVIK_RUNNER_H
