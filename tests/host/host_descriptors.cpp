// A host program of the tests, with what host_support.h shares.
// The host's descriptors: inheritable ones, many, far above the limit,
// none to spare, and the standard streams closed.
//
//   host descriptors         a listening socket and a pipe, inheritable
//   host fd-storm N          500 inheritable descriptors kept and another
//                            thread opening and closing more; N calls
//   host many-descriptors    1500 inheritable descriptors and one just below
//                            the soft RLIMIT_NOFILE, lowered to 2048
//   host far-descriptor      500 inheritable descriptors and fd 5000, then
//                            the soft RLIMIT_NOFILE lowered to 1,024
//   host no-descriptor-to-spare
//                            calls with 0, 1, ... 10 descriptors to spare
//                            below a soft RLIMIT_NOFILE of 64
//   host closed-streams N    0, 1 and 2 closed and written to all the while;
//                            N calls
//   host no-room-above-streams
//                            0, 1 and 2 closed and no other descriptor to
//                            spare below a soft RLIMIT_NOFILE of 64
//   host held-while-waiting open|closed
//                            the descriptors a call with a stop token holds
//                            while it waits in poll, with 0, 1 and 2 open or
//                            closed
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

namespace host {
namespace {

// Descriptors a host opened without close-on-exec, as many still do.
int descriptors() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    say("socket", std::strerror(errno));
    return 2;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return 2;
  }
  const drevik::Outcome o = drevik::GenerateProtos();
  say("outcome", describe(o));
  say("listener", std::to_string(listener));
  return 0;
}

// Another thread opens and closes descriptors without close-on-exec all
// the while, beside 500 the host keeps: none may reach protoc, which
// exits 9 if it gets one.
int fdStorm(int calls) {
  // And 500 it keeps open, more than the child lists in one read.
  const int null = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < 500; ++i) {
    if (::dup(null) < 0) {
      return 2;
    }
  }
  std::atomic<bool> stop{false};
  std::thread opening([&stop] {
    while (!stop) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        ::close(fd);
      }
    }
  });
  setenv("FAKE_PROTOC_ONLY_STANDARD_STREAMS", "1", 1);
  std::map<std::string, int> outcomes;
  for (int i = 0; i < calls; ++i) {
    ++outcomes[describe(drevik::GenerateProtos())];
  }
  stop = true;
  opening.join();
  sayCounts(outcomes);
  return 0;
}

// With every descriptor below a soft limit of 64 taken but `spare`, for
// `spare` from 0 up: how each call ended.
int noDescriptorToSpare() {
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit low = before;
  low.rlim_cur = 64;
  if (openDescriptors() > 32 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    say("skip", "cannot lower the limit");
    return 0;
  }
  for (int spare = 0; spare <= 10; ++spare) {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken.push_back(fd);
    }
    for (int i = 0; i < spare && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    const drevik::Outcome o = drevik::GenerateProtos();
    for (const int fd : taken) {
      ::close(fd);
    }
    say("spare-" + std::to_string(spare),
        o ? std::string(drevik::stepName(o->step)) + " " + std::strerror(o->errnum) : "ok");
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  return 0;
}

// 0, 1 and 2 closed and every other descriptor below a soft limit of 64
// taken: what the call makes lands on 0, 1 or 2, and cannot be moved
// above them. The call fails at once as drevik's own, saying so.
int noRoomAboveStreams() {
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit low = before;
  low.rlim_cur = 64;
  if (openDescriptors() > 32 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) {
    dprintf(report, "skip cannot lower the limit\n");
    return 0;
  }
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    taken.push_back(fd);
  }
  for (int i = 0; i < 3 && !taken.empty(); ++i) {
    ::close(taken.front());
    taken.erase(taken.begin());
  }
  const drevik::Outcome o = drevik::GenerateProtos();
  const bool streamsFree = ::fcntl(STDIN_FILENO, F_GETFD) < 0 &&
                           ::fcntl(STDOUT_FILENO, F_GETFD) < 0 &&
                           ::fcntl(STDERR_FILENO, F_GETFD) < 0;
  for (const int fd : taken) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  dprintf(report, "outcome %s\ndescription %s\nstreams %s\n", describe(o).c_str(),
          o ? o->description.c_str() : "", streamsFree ? "closed" : "open");
  return 0;
}

// The host closes 0, 1 and 2, as a daemon does, and a logging thread
// writes 8-byte records to each all the while: `calls` calls, each with
// a stop token, protoc failing with a line of its own. None may be
// stopped, and each must keep protoc's line. "mixed" counts the calls
// whose standard error has a record before it: one the host wrote just
// as the pipe's end sat on its stream, on its way above 2.
int closedStreams(int calls) {
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  // As a daemon does: a pipe of someone else's there for a moment (the
  // sanitizers' runtime probes memory through one) must not end it.
  setAction(SIGPIPE, SIG_IGN);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  std::atomic<bool> stop{false};
  std::atomic<long> landed{0};
  std::thread logging([&] {
    const char record[8] = {'l', 'o', 'g', 'g', 'e', 'd', '!', '\n'};
    // By the system call itself: ThreadSanitizer's write() would report
    // the very thing this host does on purpose, writing to a number on
    // which another thread may just have been given a descriptor.
    while (!stop) {
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        landed += ::syscall(SYS_write, fd, record, sizeof record) == 8 ? 1 : 0;
      }
    }
  });
  std::map<std::string, int> outcomes;
  int mixed = 0;
  int openWhileWaiting = 0;
  for (int i = 0; i < calls; ++i) {
    ::unlink(std::getenv("FAKE_PROTOC_START_MARK"));
    std::stop_source source;
    drevik::Outcome o;
    std::thread caller([&] { o = drevik::GenerateProtos(".", source.get_token()); });
    // A while after protoc started (100 ms of its 150), the call waits,
    // and holds what it opened: none of it may be on 0, 1 or 2. (Just
    // after the start, a pidfd may be on its way above 2 still, and on a
    // loaded machine the calling thread may take a while to get there.)
    awaitStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool anyOpen = false;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      anyOpen = anyOpen || ::fcntl(fd, F_GETFD) >= 0;
    }
    openWhileWaiting += anyOpen ? 1 : 0;
    caller.join();
    const std::string line = "from protoc\n";
    const bool kept =
        o && o->diagnostics.size() >= line.size() &&
        o->diagnostics.compare(o->diagnostics.size() - line.size(), line.size(), line) == 0;
    ++outcomes[describe(o) + (kept ? "" : " without protoc's line")];
    mixed += o && kept && o->diagnostics != line ? 1 : 0;
  }
  stop = true;
  logging.join();
  std::string line;
  for (const auto& [what, n] : outcomes) {
    line += (line.empty() ? "" : "; ") + what + ": " + std::to_string(n);
  }
  bool closed = true;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    closed = closed && ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
  }
  dprintf(report, "outcomes %s\nopen-while-waiting %d\nmixed %d\nlanded %ld\nstreams %s\n",
          line.c_str(), openWhileWaiting, mixed, landed.load(), closed ? "closed" : "open");
  return 0;
}

// The descriptors below 1024 open without close-on-exec.
std::vector<int> inheritableDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// Whether thread `tid` of this process sits in poll, as /proc shows it.
bool inPoll(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    return false;
  }
  long nr = -1;
  const bool read = std::fscanf(f, "%ld", &nr) == 1;
  std::fclose(f);
  return read && nr == SYS_poll;
}

// Every descriptor that a call holds while it waits is close-on-exec, so
// that none reaches a program another thread starts meanwhile; where 0,
// 1 and 2 are closed, each is made there first and moved above 2.
int heldWhileWaiting(const std::string& streams) {
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  if (streams == "closed") {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
  }
  const std::vector<int> before = inheritableDescriptors();
  std::stop_source source;
  drevik::Outcome o;
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = ::gettid();
    o = drevik::GenerateProtos(".", source.get_token());
  });
  awaitStart();
  const auto start = std::chrono::steady_clock::now();
  while (!inPoll(tid)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      dprintf(report, "waiting no poll within 10 s\n");
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string inheritable;
  for (const int fd : inheritableDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      char target[256] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      static_cast<void>(::readlink(link.c_str(), target, sizeof target - 1));
      inheritable += (inheritable.empty() ? "" : " ") + std::to_string(fd) + "=" + target;
    }
  }
  source.request_stop();
  worker.join();
  dprintf(report, "inheritable %s\noutcome %s\n",
          inheritable.empty() ? "none" : inheritable.c_str(), describe(o).c_str());
  return 0;
}

int manyDescriptors() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 2;
  }
  // More than two of the new process's reads of /proc/self/fd list: the
  // listing outgrows the room it has, and the child's stack beside it.
  const int null = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < 1500; ++i) {
    if (::dup(null) < 0) {
      return 2;
    }
  }
  if (::dup2(null, static_cast<int>(files.rlim_cur) - 1) < 0) {
    return 2;
  }
  say("outcome", describe(drevik::GenerateProtos()));
  return 0;
}

// Descriptors above the soft limit the host has when it calls: opened
// while the limit was higher, as a server that lowers it for its
// children does. protoc exits 9 if it gets any of them.
int farDescriptor() {
  constexpr int kFar = 5000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max <= kFar) {
    say("hard-limit", std::to_string(limit.rlim_max));
    return 0;
  }
  limit.rlim_cur = limit.rlim_max;
  const int null = ::open("/dev/null", O_RDONLY);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || null < 0 || ::dup2(null, kFar) != kFar) {
    return 2;
  }
  for (int i = 0; i < 500; ++i) {
    if (::dup(null) < 0) {
      return 2;
    }
  }
  limit.rlim_cur = 1024;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 2;
  }
  setenv("FAKE_PROTOC_ONLY_STANDARD_STREAMS", std::to_string(kFar + 1).c_str(), 1);
  say("outcome", describe(drevik::GenerateProtos()));
  ::getrlimit(RLIMIT_NOFILE, &limit);
  say("soft-limit", std::to_string(limit.rlim_cur));
  return 0;
}

}  // namespace

Modes modes() {
  return {
      {"descriptors", noArgs(descriptors)},
      {"fd-storm", [](const Args& a) { return fdStorm(a.number()); }},
      {"many-descriptors", noArgs(manyDescriptors)},
      {"far-descriptor", noArgs(farDescriptor)},
      {"no-descriptor-to-spare", noArgs(noDescriptorToSpare)},
      {"closed-streams", [](const Args& a) { return closedStreams(a.number()); }},
      {"no-room-above-streams", noArgs(noRoomAboveStreams)},
      {"held-while-waiting", [](const Args& a) { return heldWhileWaiting(a.first()); }},
  };
}

}  // namespace host
