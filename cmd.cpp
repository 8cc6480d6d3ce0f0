#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "child.h"
#include "drevik.h"
#include "environment.h"
#include "failure.h"
#include "generate.h"
#include "hints.h"
#include "path_search.h"
#include "runner.h"
#include "signals.h"
#include "stop_request.h"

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

Error notFound(std::string what) {
  Error e = failure(Error::Step::lookup, 0, std::move(what));
  e.errnum = ENOENT;
  return e;
}

Outcome resolveProgram(Command& c) {
  if (c.name.find('/') != std::string::npos) {
    c.path = c.name;
    return std::nullopt;
  }
  const char* search = environmentValue(c.env, "PATH");
  if (search == nullptr) {
    return notFound(c.name + ": not found: PATH is not set");
  }
  std::optional<std::string> found = searchPath(c.name, search, c.folder);
  if (!found) {
    return notFound(c.name + ": not found in PATH");
  }
  c.path = std::move(*found);
  return std::nullopt;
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

std::string howItEnded(const std::string& cmd, const Ended& ended) {
  if (ended.signal != 0) {
    return cmd + " was ended by " + describeSignal(ended.signal);
  }
  return cmd + " exited with status " + std::to_string(ended.status);
}

Error endFailure(const std::string& cmd, const Ended& ended, std::string diagnostics) {
  Error e;
  e.step = ended.stopped ? Error::Step::stopped : Error::Step::exit;
  e.status = ended.status;
  e.signal = ended.signal;
  e.description = howItEnded(cmd, ended);
  if (ended.stopped) {
    e.description = "stopped: " + e.description;
  }
  e.diagnostics = std::move(diagnostics);
  return e;
}

Error notStarted(const std::string& cmd, const std::string& why) {
  return failure(Error::Step::stopped, 0, cmd + " was not started: " + why);
}

// The parts of a run once the command is built and the caller's signals
// are held, so that the child, dropped first, is gone before they are
// given back.
Outcome runHeld(const Command& c, const RunOptions& o, CallSignals& signals, StopRequest& stop) {
  if (stop.requested()) {
    return notStarted(c.name, "a stop was requested");
  }
  if (const int sig = signals.next(CallSignals::Clock::now())) {
    return notStarted(c.name, signalName(sig) + " came first");
  }
  std::variant<Child, Error> started = Child::start(c);
  if (auto* e = std::get_if<Error>(&started)) {
    return std::move(*e);
  }
  Capture capture(Capture::kLimit, o.omitLine);
  std::variant<Ended, Error> ended = std::get<Child>(started).wait(c.name, signals, stop, capture);
  if (auto* e = std::get_if<Error>(&ended)) {
    return std::move(*e);
  }
  const Ended& end = std::get<Ended>(ended);
  // Exit status 0 is protoc's whole job done, stop or no stop.
  if (end.signal == 0 && end.status == 0) {
    return std::nullopt;
  }
  return endFailure(c.name, end, capture.text(c.name, o.leftOut));
}

}  // namespace

Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                   const RunOptions& o) {
  Command c;
  c.name = cmd;
  c.env = collapseEnvironment(environ);
  c.folder = o.folder;
  if (auto e = resolveProgram(c)) {
    return e;
  }
  c.argv = argumentVector(cmd, args);
  CallSignals signals(o.owned);
  if (auto e = signals.enter()) {
    return e;
  }
  c.mask = signals.childMask();
  StopRequest stop(o.stop);
  if (auto e = stop.enter()) {
    return e;
  }
  return runHeld(c, o, signals, stop);
}

namespace {

// protoc prints this on every run, since the include folder "${GOPATH}/src"
// is passed as text and never exists; it says nothing about the schema.
constexpr std::string_view kGopathWarning = "${GOPATH}/src: warning: directory does not exist.\n";

std::string protocLeftOut(std::size_t dropped, std::string_view program) {
  return "drevik: " + plainLeftOutNote(dropped, program);
}

std::vector<std::string> protocArguments() {
  return {"-I", ".:${GOPATH}/src", "--go_out=.", "--go-grpc_out=.", "service.proto"};
}

// `folder` made absolute, as a user reads it in a hint.
std::string absoluteFolder(const std::string& folder) {
  if (!folder.empty() && folder.front() == '/') {
    return folder;
  }
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return folder.empty() ? "." : folder;
  }
  cwd.resize(cwd.find('\0'));
  return folder.empty() ? cwd : cwd + "/" + folder;
}

// The protoc that `path` finds from `folder`, as protoc finds itself: by
// its real path, symbolic links resolved. "" when there is none.
std::string protocThatRan(const char* path, const std::string& folder) {
  const std::optional<std::string> found = searchPath("protoc", path != nullptr ? path : "", folder);
  if (!found) {
    return {};
  }
  const std::string where = found->front() == '/' ? *found : folder + "/" + *found;
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(where.c_str(), nullptr), ::free);
  return real ? std::string(real.get()) : where;
}

// Reads GOBIN, GOPATH and HOME too, on this failure path alone: where Go
// installs the plug-ins is what the most common failure needs said.
void addHint(Error& e, const std::string& folder) {
  const std::vector<char*> env = collapseEnvironment(environ);
  HintPlace place;
  place.folder = absoluteFolder(folder);
  place.path = environmentValue(env, "PATH");
  place.gobin = environmentValue(env, "GOBIN");
  place.gopath = environmentValue(env, "GOPATH");
  place.home = environmentValue(env, "HOME");
  place.protoc = protocThatRan(place.path, place.folder);
  place.protocFolders = defaultProtocFolders(place.home);
  e.hint = protocHint(e, place);
}

// Short enough to need no allocation, since memory has just run out.
Error outOfMemory() {
  Error e;
  e.step = Error::Step::setup;
  e.errnum = ENOMEM;
  e.description = "out of memory";
  return e;
}

}  // namespace

Outcome generateProtos(const Request& request) {
  try {
    RunOptions o;
    o.folder = request.folder;
    o.stop = request.stop;
    o.owned = request.owned;
    o.omitLine = kGopathWarning;
    o.leftOut = protocLeftOut;
    Outcome e = runCommand("protoc", protocArguments(), o);
    if (e) {
      addHint(*e, request.folder);
    }
    return e;
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread's unwinding must go on
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (...) {
    Error e;
    e.step = Error::Step::setup;
    e.description = "unexpected failure";
    return e;
  }
}

Outcome GenerateProtos() { return generateProtos({}); }

Outcome GenerateProtos(const std::filesystem::path& folder) { return GenerateProtos(folder, {}); }

Outcome GenerateProtos(const std::filesystem::path& folder, std::stop_token stop) {
  Request r;
  try {
    r.folder = folder.string();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  r.stop = std::move(stop);
  return generateProtos(r);
}

}  // namespace drevik
