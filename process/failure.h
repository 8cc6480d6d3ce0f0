// Internal to the drevik library: building the Error values that the
// parts of the runner hand back.
#ifndef DREVIK_PROCESS_FAILURE_H
#define DREVIK_PROCESS_FAILURE_H

#include <string>

#include "drevik.h"

namespace drevik {

// An Error of `step` whose description is `what`, followed by the text of
// `errnum` when it is not 0.
[[nodiscard]] Error failure(Error::Step step, int errnum, std::string what);

// "SIGTERM" and the like, "SIGRTMIN+2" for a real-time signal, and
// "signal N" for one with no name at all.
[[nodiscard]] std::string signalName(int sig);

// "signal 15 (SIGTERM)", or "signal N" alone when it has no name.
[[nodiscard]] std::string describeSignal(int sig);

}  // namespace drevik

#endif  // DREVIK_PROCESS_FAILURE_H
