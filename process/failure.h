// Internal to the drevik library: building the Error values that the
// parts of the runner hand back.
#ifndef DREVIK_PROCESS_FAILURE_H
#define DREVIK_PROCESS_FAILURE_H

#include <string>
#include <string_view>

#include "drevik.h"

namespace drevik {

// Whether an Error's description ends with the text of its errno.
enum class ErrnoText : bool { omitted, appended };

// The one way an Error is made: of `step`, with `errnum` (0 for none) and
// the description `what`, followed by ": " and the text of `errnum` when
// it is not 0, unless `text` leaves that out. The fields of the steps
// `exit` and `stopped` are the caller's to fill in.
[[nodiscard]] Error failure(Error::Step step, int errnum, std::string what,
                            ErrnoText text = ErrnoText::appended);

// `text` with each byte below 0x20, and 0x7f, written out: \t, \n and \r
// as such, any other in hex, as \x1b. For what comes from outside (a path,
// a program's name, a file's first line) into a one-line description or a
// hint, where the byte itself would end the line, take the cursor back
// over the cause, or set the terminal's colours.
[[nodiscard]] std::string visible(std::string_view text);

// What the description of a start says before the name of an interpreter
// that is missing: "cannot start PATH: its interpreter NAME: ...".
inline constexpr std::string_view kItsInterpreter = ": its interpreter ";

// "SIGTERM" and the like, "SIGRTMIN+2" for a real-time signal, and
// "signal N" for one with no name at all.
[[nodiscard]] std::string signalName(int sig);

// "signal 15 (SIGTERM)", or "signal N" alone when it has no name.
[[nodiscard]] std::string describeSignal(int sig);

}  // namespace drevik

#endif  // DREVIK_PROCESS_FAILURE_H
