// GenerateProtos, which runs protoc on service.proto, and what cmd.h
// declares beneath it: runCommand, runProtoc and the command's report.
#include "cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "drevik.h"
#include "process/call_signals.h"
#include "process/cancel.h"
#include "process/capture.h"
#include "process/child.h"
#include "process/clock.h"
#include "process/environment.h"
#include "process/failure.h"
#include "process/path_search.h"
#include "process/result.h"
#include "process/stop_request.h"
#include "protoc/hints.h"
#include "protoc/protoc.h"

namespace drevik {

std::string_view stepName(Error::Step step) noexcept {
  switch (step) {
    case Error::Step::lookup:
      return "lookup";
    case Error::Step::setup:
      return "setup";
    case Error::Step::start:
      return "start";
    case Error::Step::wait:
      return "wait";
    case Error::Step::exit:
      return "exit";
    case Error::Step::stopped:
      return "stopped";
  }
  return "unknown";
}

namespace {

// --- runCommand

// Why a program was stopped, or not started, at a stop request.
constexpr std::string_view kStopRequested = "a stop was requested";

Error notFound(std::string what) {
  return failure(Error::Step::lookup, ENOENT, std::move(what), ErrnoText::omitted);
}

// The path to execute: `name` itself when it holds a "/", else the first
// match along PATH, looked up from `folder`.
Result<std::string> programPath(const std::string& name, char* const* env,
                                const std::string& folder) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* search = environmentValue(env, "PATH");
  if (search == nullptr) {
    return notFound(visible(name) + ": not found: PATH is not set");
  }
  std::optional<std::string> found = searchPath(name, search, folder);
  if (!found) {
    return notFound(visible(name) + ": not found in PATH");
  }
  return std::move(*found);
}

std::vector<char*> argumentVector(const std::string& cmd, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // execve takes char* const[] but does not write through it.
  argv.push_back(const_cast<char*>(cmd.c_str()));
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

Result<Command> buildCommand(const std::string& cmd, const std::vector<std::string>& args,
                             const std::string& folder) {
  Command c;
  c.name = cmd;
  c.given = environ;
  if (std::optional<std::vector<char*>> collapsed = collapsedIfRepeated(environ)) {
    c.env = std::move(*collapsed);
  }
  c.folder = folder;
  Result<std::string> path = programPath(cmd, c.envp(), folder);
  if (!path.ok()) {
    return std::move(path).error();
  }
  c.path = std::move(path).value();
  c.argv = argumentVector(cmd, args);
  return c;
}

// The description of a program that ended, and with "drevik: " before
// it (commandReport) the command's line: "protoc exited with status 1",
// "protoc was ended by signal 9 (SIGKILL)".
std::string howItEnded(const std::string& cmd, const Ended& ended) {
  if (ended.signal != 0) {
    return visible(cmd) + " was ended by " + describeSignal(ended.signal);
  }
  return visible(cmd) + " exited with status " + std::to_string(ended.status);
}

// Step stopped says what became of the program, then why, as one that
// was not started does: "protoc was ended by signal 15 (SIGTERM): a stop
// was requested".
Error endFailure(const std::string& cmd, const Ended& ended, std::string diagnostics) {
  Error e = failure(ended.stopActedOn ? Error::Step::stopped : Error::Step::exit, 0,
                    howItEnded(cmd, ended) +
                        (ended.stopActedOn ? ": " + std::string(kStopRequested) : ""));
  e.status = ended.status;
  e.signal = ended.signal;
  e.diagnostics = std::move(diagnostics);
  return e;
}

// What was kept of standard error, and a last line saying how much was
// left out, if anything was.
std::string diagnosticsOf(Captured captured, const std::string& cmd, std::string_view lead) {
  if (captured.leftOut == 0) {
    return std::move(captured.kept);
  }
  std::string& text = captured.kept;
  if (!text.empty() && text.back() != '\n') {
    text += '\n';
  }
  text += lead;
  text += std::to_string(captured.leftOut) + " more bytes of " + visible(cmd) +
          "'s standard error were left out\n";
  return std::move(text);
}

Error notStarted(const std::string& cmd, const std::string& why) {
  return failure(Error::Step::stopped, 0, visible(cmd) + " was not started: " + why);
}

// The parts of a run once the command is built and the caller's signals
// are held, so that the child, dropped first, is gone before they are
// given back.
Outcome runHeld(const Command& c, const RunOptions& o, CallSignals& signals, StopRequest& stop,
                const CancelOnlyInWait& cancel) {
  if (stop.requested()) {
    return notStarted(c.name, std::string(kStopRequested));
  }
  if (const int sig = signals.next(kClockUnread)) {
    return notStarted(c.name, signalName(sig) + " came first");
  }
  Result<Child> child = Child::start(c);
  if (!child.ok()) {
    return std::move(child).error();
  }
  Capture capture(Capture::kLimit, o.omitLine);
  Result<Ended> ended = child.value().wait(signals, stop, capture, cancel);
  if (!ended.ok()) {
    return std::move(ended).error();
  }
  const Ended& end = ended.value();
  // Exit status 0 is the program's whole job done, stop or no stop.
  if (end.signal == 0 && end.status == 0) {
    return std::nullopt;
  }
  return endFailure(c.name, end, diagnosticsOf(capture.take(), c.name, o.noteLead));
}

}  // namespace

Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                   const RunOptions& o) {
  // First, so that it is dropped last, once everything is given back.
  const CancelOnlyInWait cancel;
  Result<Command> c = buildCommand(cmd, args, o.folder);
  if (!c.ok()) {
    return std::move(c).error();
  }
  Result<CallSignals> signals = CallSignals::enter(o.blockedForCall);
  if (!signals.ok()) {
    return std::move(signals).error();
  }
  c.value().mask = signals.value().childMask();
  Result<StopRequest> stop = StopRequest::watch(o.stop);
  if (!stop.ok()) {
    return std::move(stop).error();
  }
  return runHeld(c.value(), o, signals.value(), stop.value(), cancel);
}

namespace {

// --- GenerateProtos

// `folder` made absolute, as a user reads it in a hint.
std::string absoluteFolder(const std::string& folder) {
  if (!folder.empty() && folder.front() == '/') {
    return folder;
  }
  const std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), ::free);
  if (!cwd) {
    return folder.empty() ? "." : folder;
  }
  return folder.empty() ? std::string(cwd.get()) : std::string(cwd.get()) + "/" + folder;
}

// Reads GOBIN, GOPATH and HOME too, on this failure path alone: where Go
// installs the plug-ins is what the most common failure needs said.
void addHint(Error& e, const std::string& folder) {
  protoc::HintPlace place;
  place.folder = absoluteFolder(folder);
  place.path = environmentValue(environ, "PATH");
  place.gobin = environmentValue(environ, "GOBIN");
  place.gopath = environmentValue(environ, "GOPATH");
  place.home = environmentValue(environ, "HOME");
  place.protoc = protoc::protocThatRan(place);
  place.protocFolders = protoc::defaultProtocFolders(place.home);
  e.hint = protoc::protocHint(e, place);
}

// What starts each line of drevik's own among protoc's.
constexpr std::string_view kOwnLineLead = "drevik: ";

// Appends each line of `lines` with `prefix` in front.
void addLines(std::string& text, const std::string& lines, const std::string& prefix) {
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t nl = lines.find('\n', at);
    const std::size_t end = nl == std::string::npos ? lines.size() : nl + 1;
    text += prefix;
    text.append(lines, at, end - at);
    if (nl == std::string::npos) {
      text += '\n';
    }
    at = end;
  }
}

// Short enough to need no allocation, since memory has just run out.
Error outOfMemory() {
  return failure(Error::Step::setup, ENOMEM, "out of memory", ErrnoText::omitted);
}

}  // namespace

Outcome runProtoc(RunOptions options) {
  try {
    options.omitLine = protoc::kGopathWarning;
    options.noteLead = kOwnLineLead;
    Outcome e = runCommand("protoc", protoc::protocArguments(), options);
    if (e) {
      const CancelOnlyInWait cancelHeldOff;
      addHint(*e, options.folder);
    }
    return e;
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::exception&) {
    // Not `...`, which would take a cancelled thread's unwinding too (and
    // bind it as a null reference, to UBSan's dismay): that must go on.
    return failure(Error::Step::setup, 0, "unexpected failure");
  }
}

std::string commandReport(const Error& e) {
  std::string text = e.diagnostics;
  if (!text.empty() && text.back() != '\n') {
    text += '\n';
  }
  const std::string lead(kOwnLineLead);
  text += lead + e.description + "\n";
  addLines(text, e.hint, lead + "hint: ");
  return text;
}

Outcome GenerateProtos() { return runProtoc({}); }

Outcome GenerateProtos(const std::filesystem::path& folder) { return GenerateProtos(folder, {}); }

Outcome GenerateProtos(const std::filesystem::path& folder, std::stop_token stop) {
  RunOptions options;
  try {
    options.folder = folder.string();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  options.stop = std::move(stop);
  return runProtoc(std::move(options));
}

}  // namespace drevik
