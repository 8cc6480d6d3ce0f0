// A stand-in for protoc. It records what it was started with into the
// file named by FAKE_PROTOC_RECORD, then behaves as other FAKE_PROTOC_*
// variables tell it. Records are NUL-terminated "key" "value" pairs.
// Among them: _START_MARK and _EXIT_MARK name files it creates once it
// runs and just before it exits; _STOP_SELF halts it by SIGSTOP once it
// runs; _CORE ends it by SIGABRT with a core dump; _ONLY_STANDARD_STREAMS
// makes it exit 9 at once if it holds a descriptor above 2, below its
// soft RLIMIT_NOFILE or 1024, or below the number it is set to, if
// higher, which it finds without /proc; _HOLD_MB has it hold that much
// memory, which makes its end slow; _PARENT_STOPPED_BYTES has it write
// that many bytes (one pipeful at most) while its parent is halted, and
// end before the parent is continued, so that they wait in the pipe for
// the parent; _LATE_STDERR is written once it has slept, before it
// sleeps as long again; _READ_SCHEMA names a file it copies service.proto
// into, read to its end (from a FIFO, as its writer wrote it), before it
// writes anything; _PENDING_MARK names a file it writes just before
// it exits, with the signals then pending for it (blocked, since it would
// have ended by any other): their numbers, or "none"; _CLOSE_STDERR has
// it close its standard error once it has written to it, before it sleeps.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer needs /proc, which a test may hide, and with it
// ASAN_OPTIONS, which the runtime reads from /proc/self/environ.
extern "C" const char* __asan_default_options() {
  return ::access("/proc/self/environ", R_OK) == 0 ? "" : "detect_leaks=0";
}
#endif

namespace {

std::string record;

void add(const std::string& key, const std::string& value) {
  record += key;
  record += '\0';
  record += value;
  record += '\0';
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void addDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.' || std::atoi(d->d_name) == own) {
      continue;
    }
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    const int flags = ::fcntl(std::atoi(d->d_name), F_GETFL);
    add("fd", std::string(d->d_name) + " " + target + " " + std::to_string(flags & O_ACCMODE));
  }
  ::closedir(dir);
}

void addSignalState() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) {
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    for (const char* key : {"SigBlk:", "SigIgn:", "PPid:"}) {
      if (l.rfind(key, 0) == 0) {
        std::string value = l.substr(std::strlen(key));
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of("\n") + 1);
        add(key, value);
      }
    }
  }
  std::fclose(f);
}

void addStdin() {
  char c;
  const ssize_t n = ::read(STDIN_FILENO, &c, 1);
  add("stdin", n == 0 ? "eof" : n < 0 ? "error" : "data");
}

void saveRecord() {
  const char* path = std::getenv("FAKE_PROTOC_RECORD");
  if (path == nullptr) {
    return;
  }
  for (char** a = environ; *a != nullptr; ++a) {
    add("env", *a);
  }
  char cwd[4096];
  add("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  add("pid", std::to_string(::getpid()));
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  add("nofile", std::to_string(files.rlim_cur));
  addDescriptors();
  addSignalState();
  addStdin();
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    writeAll(fd, record);
    ::close(fd);
  }
}

long number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtol(v, nullptr, 10) : fallback;
}

void sleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// On SIGINT, SIGQUIT, SIGTERM or SIGHUP: wait a while, leave a mark that
// this process is about to end, and then end by that same signal, which
// the caller may have blocked.
void lingerThenDie(int sig) {
  sleepMs(number("FAKE_PROTOC_LINGER_MS", 0));
  if (const char* mark = std::getenv("FAKE_PROTOC_END_MARK")) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// Sleeps `ms` with `lingering`, the signals lingerThenDie handles,
// blocked, and takes one that comes meanwhile there and then. A handler
// would do, but for ThreadSanitizer's runtime: it defers a signal that
// comes outside a blocking call to its next interceptor, and one that
// comes just before the sleep was seen to be lost there, the sleep then
// running its whole length.
void sleepTaking(long ms, const sigset_t& lingering) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end = (now.tv_sec * 1000LL) + (now.tv_nsec / 1000000) + ms;
  for (;;) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = end - ((now.tv_sec * 1000LL) + (now.tv_nsec / 1000000));
    if (left <= 0) {
      return;
    }
    const timespec t{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    if (const int sig = ::sigtimedwait(&lingering, nullptr, &t); sig > 0) {
      lingerThenDie(sig);
    } else if (errno != EINTR) {
      return;
    }
  }
}

// A "sleep_ms" file in the working directory overrides
// FAKE_PROTOC_SLEEP_MS, so that calls in several folders can differ.
long sleepTime() {
  const int fd = ::open("sleep_ms", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return number("FAKE_PROTOC_SLEEP_MS", 0);
  }
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// Copies the parent's peak and shared memory, as the kernel counts them,
// into the file named by FAKE_PROTOC_PARENT_MEMORY.
void saveParentMemory() {
  const char* path = std::getenv("FAKE_PROTOC_PARENT_MEMORY");
  if (path == nullptr) {
    return;
  }
  const std::string status = "/proc/" + std::to_string(::getppid()) + "/status";
  FILE* f = std::fopen(status.c_str(), "r");
  if (f == nullptr) {
    return;
  }
  std::string kept;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0 || std::strncmp(line, "RssShmem:", 9) == 0) {
      kept += line;
    }
  }
  std::fclose(f);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    writeAll(fd, kept);
    ::close(fd);
  }
}

long elapsedMs(const timespec& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Leaves behind a process that holds standard error and writes to it for
// FAKE_PROTOC_DESCENDANT_MS milliseconds after this one has ended. It
// ends by itself within that bound and ten seconds more, whatever
// becomes of this process.
void leaveDescendant() {
  const long ms = number("FAKE_PROTOC_DESCENDANT_MS", 0);
  const pid_t parent = ::getpid();
  if (ms <= 0 || ::fork() != 0) {
    return;
  }
  timespec born{};
  ::clock_gettime(CLOCK_MONOTONIC, &born);
  while (::getppid() == parent && elapsedMs(born) < 10000) {
    sleepMs(1);
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const std::string line = "written by a descendant after protoc ended\n";
  while (elapsedMs(start) <= ms) {
    writeAll(STDERR_FILENO, line);
  }
  ::_exit(0);
}

void mark(const char* variable) {
  if (const char* path = std::getenv(variable)) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void markPending() {
  const char* path = std::getenv("FAKE_PROTOC_PENDING_MARK");
  sigset_t pending;
  if (path == nullptr || sigpending(&pending) != 0) {
    return;
  }
  std::string text;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&pending, sig) == 1) {
      text += (text.empty() ? "" : " ") + std::to_string(sig);
    }
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    writeAll(fd, text.empty() ? "none" : text);
    ::close(fd);
  }
}

// Whether any descriptor but 0, 1 and 2 below `end`, or below the soft
// RLIMIT_NOFILE if that is higher, is open.
bool holdsMoreThanStandardStreams(long end) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  end = std::max(end, static_cast<long>(std::min<rlim_t>(files.rlim_cur, INT_MAX)));
  for (int fd = STDERR_FILENO + 1; fd < end; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      return true;
    }
  }
  return false;
}

// Touches `mb` MiB, which the kernel must free when this process ends.
void holdMemory(long mb) {
  if (mb <= 0) {
    return;
  }
  const std::size_t size = static_cast<std::size_t>(mb) << 20;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    std::memset(p, 1, size);
  }
}

// The state letter of process `pid`, as /proc/PID/stat gives it.
char stateOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return '?';
  }
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(text, ')');
  return close != nullptr && static_cast<std::size_t>(close - text) + 2 < n ? close[2] : '?';
}

// Writes `bytes` to standard error while the parent is halted, once the
// pipe is empty, and leaves a process that continues the parent once
// this one has ended.
void writeWhileParentHalted(long bytes) {
  if (bytes <= 0) {
    return;
  }
  const pid_t parent = ::getppid();
  int queued = 1;
  while (::ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued > 0) {
    sleepMs(1);
  }
  ::kill(parent, SIGSTOP);
  while (stateOf(parent) != 'T' && stateOf(parent) != 't') {
    sleepMs(1);
  }
  writeAll(STDERR_FILENO, std::string(static_cast<std::size_t>(bytes), 'x'));
  const pid_t self = ::getpid();
  if (::fork() != 0) {
    return;
  }
  for (int fd = 0; fd < 1024; ++fd) {
    ::close(fd);
  }
  timespec born{};
  ::clock_gettime(CLOCK_MONOTONIC, &born);
  while (::getppid() == self && elapsedMs(born) < 10000) {
    sleepMs(1);
  }
  ::kill(parent, SIGCONT);
  ::_exit(0);
}

void copySchema() {
  const char* path = std::getenv("FAKE_PROTOC_READ_SCHEMA");
  if (path == nullptr) {
    return;
  }
  std::string text;
  const int in = ::open("service.proto", O_RDONLY | O_CLOEXEC);
  char buf[4096];
  ssize_t n = 0;
  while (in >= 0 && ((n = ::read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  if (in >= 0) {
    ::close(in);
  }
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    writeAll(out, text);
    ::close(out);
  }
}

// Ends by SIGABRT with a core dump, as far as the hard limit lets it.
[[noreturn]] void dumpCore() {
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = core.rlim_max;
  ::setrlimit(RLIMIT_CORE, &core);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of this program's own is open.
  if (std::getenv("FAKE_PROTOC_ONLY_STANDARD_STREAMS") != nullptr &&
      holdsMoreThanStandardStreams(
          std::max(1024L, number("FAKE_PROTOC_ONLY_STANDARD_STREAMS", 0)))) {
    return 9;
  }
  for (int i = 0; i < argc; ++i) {
    add("arg", argv[i]);
  }
  // No core file from a signal a test sends, unless one is asked for.
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &core);
  saveRecord();
  sigset_t lingering;
  sigemptyset(&lingering);
  if (std::getenv("FAKE_PROTOC_LINGER_MS") != nullptr) {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
      ::signal(sig, lingerThenDie);
      sigaddset(&lingering, sig);
    }
  }
  if (std::getenv("FAKE_PROTOC_IGNORE_TERM") != nullptr) {
    ::signal(SIGTERM, SIG_IGN);
    sigdelset(&lingering, SIGTERM);
  }
  // Signals the parent at once, while it may still be returning from
  // starting this process.
  if (const long sig = number("FAKE_PROTOC_SIGNAL_PARENT", 0); sig > 0) {
    ::kill(::getppid(), static_cast<int>(sig));
  }
  copySchema();
  if (const char* out = std::getenv("FAKE_PROTOC_STDOUT")) {
    writeAll(STDOUT_FILENO, out);
  }
  if (const char* err = std::getenv("FAKE_PROTOC_STDERR")) {
    writeAll(STDERR_FILENO, err);
  }
  if (const long bulk = number("FAKE_PROTOC_STDERR_BYTES", 0); bulk > 0) {
    std::string chunk(65536, 'x');
    for (long left = bulk; left > 0; left -= static_cast<long>(chunk.size())) {
      chunk.resize(static_cast<std::size_t>(std::min<long>(left, 65536)));
      writeAll(STDERR_FILENO, chunk);
    }
  }
  if (std::getenv("FAKE_PROTOC_CLOSE_STDERR") != nullptr) {
    ::close(STDERR_FILENO);
  }
  writeWhileParentHalted(number("FAKE_PROTOC_PARENT_STOPPED_BYTES", 0));
  saveParentMemory();
  leaveDescendant();
  holdMemory(number("FAKE_PROTOC_HOLD_MB", 0));
  // From the start mark on, which tells a test that it may signal.
  sigset_t before;
  sigprocmask(SIG_BLOCK, &lingering, &before);
  mark("FAKE_PROTOC_START_MARK");
  if (std::getenv("FAKE_PROTOC_STOP_SELF") != nullptr) {
    ::raise(SIGSTOP);
  }
  sleepTaking(sleepTime(), lingering);
  if (const char* late = std::getenv("FAKE_PROTOC_LATE_STDERR")) {
    writeAll(STDERR_FILENO, late);
    sleepTaking(sleepTime(), lingering);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (std::getenv("FAKE_PROTOC_CORE") != nullptr) {
    dumpCore();
  }
  if (const long sig = number("FAKE_PROTOC_SIGNAL", 0); sig > 0) {
    ::signal(static_cast<int>(sig), SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, static_cast<int>(sig));
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(static_cast<int>(sig));
  }
  markPending();
  mark("FAKE_PROTOC_EXIT_MARK");
  return static_cast<int>(number("FAKE_PROTOC_EXIT", 0));
}
