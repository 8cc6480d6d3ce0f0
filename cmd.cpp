#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drevik.h"
#include "runner.h"

namespace drevik {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    Descriptor old(std::exchange(fd_, other.release()));
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports an error.
    static_cast<void>(::close(fd_));
  }
}

int Descriptor::release() noexcept { return std::exchange(fd_, -1); }

bool PathEntries::next(std::string_view& entry) noexcept {
  if (done_) {
    return false;
  }
  const std::size_t colon = rest_.find(':');
  if (colon == std::string_view::npos) {
    entry = rest_;
    done_ = true;
  } else {
    entry = rest_.substr(0, colon);
    rest_.remove_prefix(colon + 1);
  }
  if (entry.empty()) {
    entry = ".";
  }
  return true;
}

void joinPath(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  out += '/';
  out += name;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return !S_ISDIR(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::optional<std::string> searchPath(std::string_view name,
                                      std::string_view path) {
  PathEntries entries(path);
  std::string candidate;
  std::string_view dir;
  while (entries.next(dir)) {
    joinPath(candidate, dir, name);
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// "NAME=" for an entry with a value, the whole entry for one without.
std::string_view environmentKey(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  if (eq == nullptr) {
    return entry;
  }
  return {entry, static_cast<std::size_t>(eq - entry + 1)};
}

// Open addressing over the keys seen so far: each used slot holds a hash
// and one plus the position of its entry in the result.
struct Slot {
  std::uint32_t hash = 0;
  std::uint32_t place = 0;
};

struct Key {
  std::uint32_t hash;
  std::uint32_t size;
};

// Whether `entry` has the key `key` of size `size`, as environmentKey
// gives it.
bool hasKey(const char* entry, const char* key, std::size_t size) {
  if (size == 0) {
    return entry[0] == '\0';
  }
  return std::strncmp(entry, key, size) == 0 && (key[size - 1] == '=' || entry[size] == '\0');
}

Key keyOf(const char* entry) {
  const std::string_view key = environmentKey(entry);
  return {static_cast<std::uint32_t>(std::hash<std::string_view>{}(key)),
          static_cast<std::uint32_t>(key.size())};
}

}  // namespace

std::vector<char*> collapseEnvironment(char* const* env) {
  std::size_t count = 0;
  while (env != nullptr && env[count] != nullptr) {
    ++count;
  }
  // At most half full, so probes stay short. Positions fit in 32 bits, as
  // the kernel caps an environment far below that.
  const std::size_t mask = std::bit_ceil(std::max<std::size_t>(2 * count, 8)) - 1;
  std::vector<Slot> table(mask + 1);
  std::vector<char*> out;
  out.reserve(count + 1);
  // Keys are worked out a few entries ahead so that their table slots can
  // be fetched before use: a large table is mostly cache misses.
  constexpr std::size_t kAhead = 8;
  Key ahead[kAhead];
  for (std::size_t i = 0; i < std::min(count, kAhead); ++i) {
    ahead[i] = keyOf(env[i]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Key k = ahead[i % kAhead];
    if (i + 2 * kAhead < count) {
      __builtin_prefetch(env[i + 2 * kAhead]);
    }
    if (i + kAhead < count) {
      ahead[i % kAhead] = keyOf(env[i + kAhead]);
      __builtin_prefetch(&table[ahead[i % kAhead].hash & mask]);
    }
    std::size_t at = k.hash & mask;
    while (table[at].place != 0 &&
           (table[at].hash != k.hash || !hasKey(out[table[at].place - 1], env[i], k.size))) {
      at = (at + 1) & mask;
    }
    if (table[at].place != 0) {
      out[table[at].place - 1] = env[i];
      continue;
    }
    table[at] = {k.hash, static_cast<std::uint32_t>(out.size() + 1)};
    out.push_back(env[i]);
  }
  out.push_back(nullptr);
  return out;
}

namespace {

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

// The value of PATH as the child will see it, or nullptr when unset.
const char* pathValue(const std::vector<char*>& env) {
  constexpr std::string_view key = "PATH=";
  for (const char* entry : env) {
    if (entry != nullptr && std::strncmp(entry, key.data(), key.size()) == 0) {
      return entry + key.size();
    }
  }
  return nullptr;
}

Error notFound(std::string what) {
  Error e = failure(Error::Step::lookup, 0, std::move(what));
  e.errnum = ENOENT;
  return e;
}

Outcome resolveProgram(const std::string& cmd, const std::vector<char*>& env,
                       std::string& path) {
  if (cmd.find('/') != std::string::npos) {
    path = cmd;
    return std::nullopt;
  }
  const char* search = pathValue(env);
  if (search == nullptr) {
    return notFound(cmd + ": not found: PATH is not set");
  }
  std::optional<std::string> found = searchPath(cmd, search);
  if (!found) {
    return notFound(cmd + ": not found in PATH");
  }
  path = std::move(*found);
  return std::nullopt;
}

// The start wires these onto 0, 1 and 2 with dup2; a descriptor of ours
// sitting on one of those slots (the caller runs with a standard stream
// closed) could be overwritten before it is copied, so keep ours above 2.
Outcome keepAboveStandardStreams(Descriptor& fd, const char* what) {
  if (fd.get() > STDERR_FILENO) {
    return std::nullopt;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return failure(Error::Step::setup, errno, std::string("cannot move ") + what);
  }
  fd = Descriptor(moved);
  return std::nullopt;
}

Outcome openNullDevice(int flags, Descriptor& fd) {
  fd = Descriptor(::open("/dev/null", flags | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return failure(Error::Step::setup, errno, "cannot open /dev/null");
  }
  return keepAboveStandardStreams(fd, "/dev/null");
}

Outcome createCapture(Descriptor& fd) {
  fd = Descriptor(::memfd_create("stderr", MFD_CLOEXEC));
  if (!fd) {
    return failure(Error::Step::setup, errno,
                   "cannot create the capture of standard error");
  }
  return keepAboveStandardStreams(fd, "the capture of standard error");
}

struct Streams {
  Descriptor in;
  Descriptor out;
  Descriptor err;
};

Outcome openStreams(Streams& s) {
  if (auto e = openNullDevice(O_RDONLY, s.in)) {
    return e;
  }
  if (auto e = openNullDevice(O_WRONLY, s.out)) {
    return e;
  }
  return createCapture(s.err);
}

// While alive, the signals the runner acts on are blocked so that none is
// lost between starting the child and waiting for it, and SIGCHLD is not
// ignored, since an ignored SIGCHLD has the kernel reap the child and
// discard its status. The destructor puts back what the caller had.
class SignalScope {
 public:
  SignalScope() = default;
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope();

  Outcome enter();
  [[nodiscard]] const sigset_t& callerMask() const { return callerMask_; }
  [[nodiscard]] const sigset_t& waited() const { return waited_; }

 private:
  [[nodiscard]] bool actsOn(int sig) const;
  void drainForwarded() const;

  sigset_t callerMask_{};
  sigset_t waited_{};
  struct sigaction callerChld_ {};
  bool maskSet_ = false;
  bool chldReset_ = false;
};

// Signals meant for the child: SIGINT and SIGQUIT come from the terminal
// to the whole process group, SIGTERM and SIGHUP are passed on.
constexpr int kForwardedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// One the caller blocks or ignores is left as the caller has it, and the
// child inherits it so (a blocked signal would be queued, not ignored).
bool SignalScope::actsOn(int sig) const {
  if (sigismember(&callerMask_, sig) != 0) {
    return false;
  }
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
}

Outcome SignalScope::enter() {
  sigemptyset(&waited_);
  sigaddset(&waited_, SIGCHLD);
  int rc = pthread_sigmask(SIG_BLOCK, nullptr, &callerMask_);
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot read the signal mask");
  }
  for (int sig : kForwardedSignals) {
    if (actsOn(sig)) {
      sigaddset(&waited_, sig);
    }
  }
  rc = pthread_sigmask(SIG_BLOCK, &waited_, nullptr);
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot block signals");
  }
  maskSet_ = true;
  if (::sigaction(SIGCHLD, nullptr, &callerChld_) != 0) {
    return failure(Error::Step::setup, errno, "cannot read the SIGCHLD action");
  }
  if (callerChld_.sa_handler == SIG_IGN ||
      (callerChld_.sa_flags & SA_NOCLDWAIT) != 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (::sigaction(SIGCHLD, &dfl, nullptr) != 0) {
      return failure(Error::Step::setup, errno, "cannot reset SIGCHLD");
    }
    chldReset_ = true;
  }
  return std::nullopt;
}

// A forwarded signal still pending once the child is reaped would hit
// this process when the mask is restored; it was the child's to act on.
void SignalScope::drainForwarded() const {
  sigset_t pending = waited_;
  sigdelset(&pending, SIGCHLD);
  const timespec now{0, 0};
  while (::sigtimedwait(&pending, nullptr, &now) > 0) {
  }
}

SignalScope::~SignalScope() {
  if (chldReset_) {
    static_cast<void>(::sigaction(SIGCHLD, &callerChld_, nullptr));
  }
  if (maskSet_) {
    drainForwarded();
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr));
  }
}

class SpawnActions {
 public:
  SpawnActions() : rc_(posix_spawn_file_actions_init(&actions_)) {}
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (rc_ == 0) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  [[nodiscard]] int init() const { return rc_; }
  int dup2(const Descriptor& fd, int target) {
    return posix_spawn_file_actions_adddup2(&actions_, fd.get(), target);
  }
  [[nodiscard]] const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  int rc_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : rc_(posix_spawnattr_init(&attr_)) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (rc_ == 0) {
      posix_spawnattr_destroy(&attr_);
    }
  }
  [[nodiscard]] int init() const { return rc_; }
  int setMask(const sigset_t& mask) {
    const int rc = posix_spawnattr_setsigmask(&attr_, &mask);
    if (rc != 0) {
      return rc;
    }
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
  }
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int rc_;
};

Outcome prepareActions(SpawnActions& actions, const Streams& s) {
  int rc = actions.init();
  if (rc == 0) {
    rc = actions.dup2(s.in, STDIN_FILENO);
  }
  if (rc == 0) {
    rc = actions.dup2(s.out, STDOUT_FILENO);
  }
  if (rc == 0) {
    rc = actions.dup2(s.err, STDERR_FILENO);
  }
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot prepare the standard streams");
  }
  return std::nullopt;
}

Outcome prepareAttributes(SpawnAttributes& attr, const sigset_t& mask) {
  int rc = attr.init();
  if (rc == 0) {
    rc = attr.setMask(mask);
  }
  if (rc != 0) {
    return failure(Error::Step::setup, rc, "cannot prepare the signal mask");
  }
  return std::nullopt;
}

struct Command {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> env;
};

std::vector<char*> argumentVector(const std::string& cmd,
                                  const std::vector<std::string>& args) {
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

Outcome startChild(const Command& c, const Streams& s, const sigset_t& mask,
                   pid_t& pid) {
  SpawnActions actions;
  if (auto e = prepareActions(actions, s)) {
    return e;
  }
  SpawnAttributes attr;
  if (auto e = prepareAttributes(attr, mask)) {
    return e;
  }
  const int rc = ::posix_spawn(&pid, c.path.c_str(), actions.get(), attr.get(),
                               c.argv.data(), c.env.data());
  if (rc != 0) {
    return failure(Error::Step::start, rc, "cannot start " + c.path);
  }
  return std::nullopt;
}

void forward(pid_t pid, int sig) {
  if (sig == SIGTERM || sig == SIGHUP) {
    // The child is not reaped yet, so its pid cannot have been reused.
    static_cast<void>(::kill(pid, sig));
  }
  // SIGINT and SIGQUIT reached the child from the terminal already; the
  // runner outlives them, as system() does, to report the child's end.
}

Outcome waitChild(pid_t pid, const std::string& cmd, const sigset_t& waited,
                  int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return std::nullopt;
    }
    if (r < 0 && errno != EINTR) {
      return failure(Error::Step::wait, errno, "cannot wait for " + cmd);
    }
    // The timeout covers a SIGCHLD taken by another thread of a caller
    // that does not block it; a single-threaded caller never needs it.
    const timespec tick{1, 0};
    const int sig = ::sigtimedwait(&waited, nullptr, &tick);
    if (sig > 0) {
      forward(pid, sig);
    }
  }
}

Error exitFailure(const std::string& cmd, int status, Descriptor capture) {
  Error e;
  e.step = Error::Step::exit;
  if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    e.description = cmd + " was ended by signal " + std::to_string(e.signal);
    if (const char* abbrev = sigabbrev_np(e.signal)) {
      e.description += std::string(" (SIG") + abbrev + ")";
    }
  } else {
    e.status = WEXITSTATUS(status);
    e.description = cmd + " exited with status " + std::to_string(e.status);
  }
  if (::lseek(capture.get(), 0, SEEK_SET) == 0) {
    e.diagnostics = std::move(capture);
  }
  return e;
}

}  // namespace

Outcome runCommand(const std::string& cmd, const std::vector<std::string>& args) {
  Command c;
  c.env = collapseEnvironment(environ);
  if (auto e = resolveProgram(cmd, c.env, c.path)) {
    return e;
  }
  c.argv = argumentVector(cmd, args);

  Streams s;
  if (auto e = openStreams(s)) {
    return e;
  }
  SignalScope signals;
  if (auto e = signals.enter()) {
    return e;
  }
  pid_t pid = -1;
  if (auto e = startChild(c, s, signals.callerMask(), pid)) {
    return e;
  }
  s.in = Descriptor();
  s.out = Descriptor();

  int status = 0;
  if (auto e = waitChild(pid, cmd, signals.waited(), status)) {
    return e;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return std::nullopt;
  }
  return exitFailure(cmd, status, std::move(s.err));
}

Outcome GenerateProtos() {
  return runCommand("protoc", {"-I", ".:${GOPATH}/src", "--go_out=.",
                               "--go-grpc_out=.", "service.proto"});
}

}  // namespace drevik
