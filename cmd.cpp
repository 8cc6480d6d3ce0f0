#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "child.h"
#include "drevik.h"
#include "environment.h"
#include "path_search.h"
#include "runner.h"
#include "signals.h"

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
  }
  return "unknown";
}

Error failure(Error::Step step, int errnum, std::string what) {
  Error e;
  e.step = step;
  e.errnum = errnum;
  e.description = std::move(what);
  if (errnum != 0) {
    e.description += ": ";
    e.description += std::strerror(errnum);
  }
  return e;
}

std::string signalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) {
    return std::string("SIG") + abbrev;
  }
  return "signal " + std::to_string(sig);
}

namespace {

Error notFound(std::string what) {
  Error e = failure(Error::Step::lookup, 0, std::move(what));
  e.errnum = ENOENT;
  return e;
}

Outcome resolveProgram(const std::string& cmd, const Command& c, std::string& path) {
  if (cmd.find('/') != std::string::npos) {
    path = cmd;
    return std::nullopt;
  }
  const char* search = environmentValue(c.env, "PATH");
  if (search == nullptr) {
    return notFound(cmd + ": not found: PATH is not set");
  }
  std::optional<std::string> found = searchPath(cmd, search, c.folder);
  if (!found) {
    return notFound(cmd + ": not found in PATH");
  }
  path = std::move(*found);
  return std::nullopt;
}

// posix_spawn reports a folder it cannot enter as the program's failure to
// start; saying which folder is clearer.
Outcome checkFolder(const std::string& cmd, const std::string& folder) {
  if (folder.empty()) {
    return std::nullopt;
  }
  struct stat st {};
  int err = 0;
  if (::stat(folder.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  }
  if (err == 0) {
    return std::nullopt;
  }
  return failure(Error::Step::start, err, "cannot start " + cmd + " in " + folder);
}

std::vector<char*> argumentVector(const std::string& cmd, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // posix_spawn takes char* const[] but does not write through it.
  argv.push_back(const_cast<char*>(cmd.c_str()));
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

Error exitFailure(const std::string& cmd, const Ended& ended, std::string diagnostics) {
  Error e;
  e.step = Error::Step::exit;
  e.status = ended.status;
  e.signal = ended.signal;
  if (ended.signal != 0) {
    e.description = cmd + " was ended by signal " + std::to_string(ended.signal);
    if (sigabbrev_np(ended.signal) != nullptr) {
      e.description += " (" + signalName(ended.signal) + ")";
    }
  } else {
    e.description = cmd + " exited with status " + std::to_string(ended.status);
  }
  e.diagnostics = std::move(diagnostics);
  return e;
}

}  // namespace

Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args,
                   const std::string& folder) {
  Command c;
  c.env = collapseEnvironment(environ);
  c.folder = folder;
  if (auto e = resolveProgram(cmd, c, c.path)) {
    return e;
  }
  if (auto e = checkFolder(cmd, folder)) {
    return e;
  }
  c.argv = argumentVector(cmd, args);

  Streams s;
  if (auto e = openStreams(s)) {
    return e;
  }
  // Declared first, so dropped last: a signal taken for the child is
  // raised again only once the shared dispositions are the host's again.
  CallerSignals caller;
  if (auto e = caller.enter()) {
    return e;
  }
  SharedDispositions shared;
  if (auto e = shared.enter()) {
    return e;
  }
  Child child;
  if (auto e = startChild(c, s, caller.callerMask(), shared.childDefaults(), child)) {
    return e;
  }
  Capture capture;
  Ended ended;
  if (auto e = awaitChild(child, cmd, s, caller, capture, ended)) {
    return e;
  }
  if (ended.signal == 0 && ended.status == 0) {
    return std::nullopt;
  }
  return exitFailure(cmd, ended, capture.text(cmd));
}

namespace {

std::vector<std::string> protocArguments() {
  return {"-I", ".:${GOPATH}/src", "--go_out=.", "--go-grpc_out=.", "service.proto"};
}

}  // namespace

Outcome GenerateProtos() { return runCommand("protoc", protocArguments()); }

Outcome GenerateProtos(const std::filesystem::path& folder) {
  return runCommand("protoc", protocArguments(), folder.string());
}

}  // namespace drevik
