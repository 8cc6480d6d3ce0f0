/*
 * Starts programs with a controlled environment, descriptors and signal state, collects their
 * output, and polls for the side effects tests wait on. `start` hands back a process id and two
 * descriptors in a `Started`; `finish` or `finishWithin` reaps the process, then drains and closes
 * both, so a `Started` yields one `Finished`. The timed waits check every 5 ms instead of
 * blocking, so that a missing event ends a test rather than hanging it.
 */
#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/drevik-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

// FTW_DEPTH visits a folder after its contents, so remove() finds it empty; FTW_PHYS removes
// symbolic links themselves instead of walking into their targets.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Replaces what the file held. The mode is set by chmod, so the umask does not narrow it and a
// file that already existed gets it too.
void writeFile(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// The data is key and value in turn, each ended by a NUL: arg, -v, cwd, /tmp gives args {"-v"} and
// cwd "/tmp". An unterminated field, or a key without its value, ends the parse and is dropped.
// Repeated arg, env and fd entries keep their order; for other keys the last one wins.
Record readRecord(const std::string& path) {
  const std::string data = readFile(path);
  Record r;
  std::size_t pos = 0;
  auto field = [&](std::string& out) {
    const std::size_t end = data.find('\0', pos);
    if (end == std::string::npos) {
      return false;
    }
    out = data.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string key;
  std::string value;
  while (field(key) && field(value)) {
    if (key == "arg") {
      r.args.push_back(value);
    } else if (key == "env") {
      r.env.push_back(value);
    } else if (key == "cwd") {
      r.cwd = value;
    } else if (key == "fd") {
      r.fds.push_back(value);
    } else {
      r.other[key] = value;
    }
  }
  return r;
}

void expectStandardStreamsOnly(const Record& rec) {
  // ASSERT_EQ returns from this helper on a wrong count, which keeps the indexing below in range;
  // the calling test itself goes on.
  ASSERT_EQ(rec.fds.size(), 3U) << ::testing::PrintToString(rec.fds);
  EXPECT_EQ(rec.fds[0], "0 /dev/null 0");
  EXPECT_EQ(rec.fds[1], "1 /dev/null 1");
  EXPECT_EQ(rec.fds[2].rfind("2 pipe:[", 0), 0U) << rec.fds[2];
  EXPECT_EQ(rec.fds[2].back(), '1') << rec.fds[2];
}

namespace {

// The pointers lead into `v`'s strings, so `v` must outlive the result and stay unchanged.
std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  for (const std::string& s : v) {
    p.push_back(const_cast<char*>(s.c_str()));
  }
  p.push_back(nullptr);
  return p;
}

// Takes over `fd` and closes it. The program wrote through a duplicate sharing this file offset,
// so without the rewind a memfd would read as empty. On a pipe the seek fails harmlessly, and the
// loop runs until the last writer has closed its end.
std::string drain(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Started start(const std::string& program, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd, const Options& options) {
  Started s;
  // Memory files, unlike pipes, do not fill up and block the program, so `finish` can wait for the
  // exit first and read afterwards.
  s.out = ::memfd_create("out", MFD_CLOEXEC);
  s.err = ::memfd_create("err", MFD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, s.out, 1);
  posix_spawn_file_actions_adddup2(&fa, s.err, 2);
  int broken[2] = {-1, -1};
  // With its read end closed, a write to this pipe raises SIGPIPE or fails with EPIPE. `s.err`
  // remains the memfd, which then stays empty.
  if (options.brokenStderr && ::pipe2(broken, O_CLOEXEC) == 0) {
    ::close(broken[0]);
    posix_spawn_file_actions_adddup2(&fa, broken[1], 2);
  }
  int piped = -1;
  if (options.pipedStderr && ::pipe2(broken, O_CLOEXEC) == 0) {
    piped = broken[0];
    if (options.nonBlockingStderr) {
      ::fcntl(broken[1], F_SETFL, O_NONBLOCK);
    }
    posix_spawn_file_actions_adddup2(&fa, broken[1], 2);
  }
  // File actions run in the order added, so these closes come after the wiring above and can take
  // away 0, 1 or 2.
  for (int fd : options.close) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Whatever the test runner left open stays out of the program's way.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  // Starting from an empty set keeps signals blocked in the test runner from being inherited.
  sigemptyset(&mask);
  for (int sig : options.block) {
    sigaddset(&mask, sig);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.newGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  // An ignored signal stays ignored across exec: env(1) ignores each and
  // then executes the program, so that this process never ignores one
  // itself (with SIGCHLD ignored here, even for a moment, the kernel
  // would discard the status of a program that ended meanwhile).
  std::string path = program;
  std::vector<std::string> args = argv;
  if (!options.ignore.empty()) {
    path = "/usr/bin/env";
    args = {"env"};
    for (const int sig : options.ignore) {
      args.push_back(std::string("--ignore-signal=") + sigabbrev_np(sig));
    }
    args.emplace_back("--");
    args.push_back(program);
    // env supplies the program's argv[0] itself, so the caller's is skipped: program /bin/x with
    // argv {"x", "-v"} and SIGPIPE ignored becomes env --ignore-signal=PIPE -- /bin/x -v.
    args.insert(args.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  }
  std::vector<char*> a = pointers(args);
  std::vector<char*> e = pointers(env);
  const int rc = ::posix_spawn(&s.pid, path.c_str(), &fa, &attr, a.data(), e.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end, `drain` would never see the end of a piped stderr.
  if (broken[1] >= 0) {
    ::close(broken[1]);
  }
  if (piped >= 0) {
    ::close(s.err);
    s.err = piped;
  }
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  return s;
}

Finished finish(const Started& s) {
  Finished r;
  pid_t waited = -1;
  while ((waited = ::waitpid(s.pid, &r.status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    throw std::runtime_error(std::string("cannot wait for the program: ") + std::strerror(errno));
  }
  r.out = drain(s.out);
  r.err = drain(s.err);
  return r;
}

// On a timeout the program keeps running and the descriptors stay open, so the same `Started` can
// still be passed to `finish`.
std::optional<Finished> finishWithin(const Started& s, int ms) {
  for (int waited = 0; waited <= ms; waited += 5) {
    Finished r;
    const pid_t waitedFor = ::waitpid(s.pid, &r.status, WNOHANG);
    if (waitedFor == s.pid) {
      r.out = drain(s.out);
      r.err = drain(s.err);
      return r;
    }
    if (waitedFor < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("cannot wait for the program: ") + std::strerror(errno));
    }
    ::usleep(5000);
  }
  return std::nullopt;
}

Finished run(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const std::string& cwd) {
  return finish(start(program, argv, env, cwd));
}

bool awaitFile(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (exists(path)) {
      return true;
    }
    ::usleep(5000);
  }
  // One last look after the final sleep; with `ms` 0 it is the only one.
  return exists(path);
}

namespace {

// Signal 0 only probes: EPERM means the process exists. A zombie still answers, hence the look at
// its state, which follows the last ")" because the command name may contain parentheses itself.
bool goneOrZombie(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return errno == ESRCH;
  }
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

}  // namespace

bool awaitGone(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (goneOrZombie(pid)) {
      return true;
    }
    ::usleep(5000);
  }
  return goneOrZombie(pid);
}

// The line after the command keeps sh from running `real` by exec in its
// place, as it may for a script's last command.
void writeWrapperProtoc(const std::string& path, const std::string& real) {
  writeFile(path, "#!/bin/sh\n\"" + real + "\" \"$@\"\nexit $?\n", 0755);
}

std::thread feedFifo(const std::string& path, std::string text) {
  return std::thread([path, text = std::move(text)] {
    for (int waited = 0; waited < 20000; waited += 5) {
      // Without a reader, a non-blocking open for writing fails with ENXIO, so the thread retries
      // for about 20 s instead of blocking forever.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        static_cast<void>(::write(fd, text.data(), text.size()));
        ::close(fd);
        return;
      }
      ::usleep(5000);
    }
  });
}

// Opening and closing the write end lets a waiting reader's open return and then read end of file;
// false when nobody is reading.
bool releaseFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

// `path_` stays empty if any step fails.
Terminal::Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
    if (const char* name = ::ptsname(master_)) {
      path_ = name;
    }
  }
}

Terminal::~Terminal() {
  if (master_ >= 0) {
    ::close(master_);
  }
}

// Bytes written to the master arrive as keyboard input on the terminal side.
void Terminal::type(const std::string& text) const {
  if (master_ >= 0) {
    static_cast<void>(::write(master_, text.data(), text.size()));
  }
}

bool awaitFullPipe(int fd, int ms) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  for (int waited = 0; waited <= ms; waited += 5) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= size) {
      return true;
    }
    ::usleep(5000);
  }
  return false;
}

// For example, wait status 256 gives "exit 1" and 9 gives "signal 9".
std::string describe(int status) {
  if (WIFEXITED(status)) {
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // `old_` stays unset when the variable did not exist, so the destructor can tell that from an
  // empty value and remove it again.
  if (const char* old = std::getenv(name)) {
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testing_support
