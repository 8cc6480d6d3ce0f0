// Runs a program under a seccomp filter that makes some system calls fail,
// as an older kernel or a container's sandbox would:
//   restricted MODE[,MODE...] PROGRAM ARGS...
// The modes:
//   old-kernel          as before Linux 5.2: clone3, close_range, pidfd_open
//                       and pidfd_send_signal fail with ENOSYS, waitid
//                       with P_PIDFD and clone with CLONE_PIDFD with EINVAL
//   no-process          every clone and clone3 fails with EAGAIN
//   no-memory           every clone and clone3 fails with ENOMEM
//   no-descriptor       every clone and clone3 fails with EMFILE
//   no-file             every clone and clone3 fails with ENFILE
//   enfile-clone-pidfd  clone with CLONE_PIDFD fails with ENFILE, and clone3
//                       with ENOSYS: the system's file table full just
//                       when the pidfd is made
//   echild-waitid       every waitid fails with ECHILD, as when another
//                       process took the child's status first
//   eperm-clone3        clone3 fails with EPERM
//   eperm-clone-pidfd   clone with CLONE_PIDFD fails with EPERM, and clone3
//                       with ENOSYS, as container runtimes' filters do (a
//                       filter cannot read clone3's flags)
//   eperm-close-range   close_range fails with EPERM
//   eperm-pidfd-signal  pidfd_send_signal fails with EPERM
//   eperm-waitid-pidfd  waitid with P_PIDFD fails with EPERM
//   sandbox             all the eperm- modes at once
//   no-proc             no /proc: an empty read-only tmpfs over it, in a
//                       mount namespace of the program's own; exits 77
//                       with one line where the namespace is refused
//   no-usr-local        the same over /usr/local/bin, so that what the
//                       machine installed there is not seen
//   einval-clone3       clone3 fails with EINVAL, as Linux 5.3 and 5.4 answer
//                       CLONE_CLEAR_SIGHAND
//   e2big-clone3        clone3 fails with E2BIG, as a kernel that knows a
//                       smaller struct clone_args answers
//   eperm-dup3          dup3 fails with EPERM, so that the new process
//                       cannot wire its standard streams
//   eperm-setpgid       setpgid fails with EPERM
//   kill-close-range    close_range kills the process (SECCOMP_RET_KILL_PROCESS),
//                       as a filter written before Linux 5.9 may
//   kill-thread-close-range
//                       the same with SECCOMP_RET_KILL_THREAD
//   trap-close-range    close_range raises SIGSYS (SECCOMP_RET_TRAP)
//   kill-getdents       getdents64 kills the process
//   kill-dup3           dup3 kills the process
//   kill-chdir          chdir kills the process
//   parent-gone         no call fails; the first prctl(PR_SET_PDEATHSIG)
//                       is held while the program is killed, then goes on.
//                       This process, made the subreaper of what the
//                       program leaves, waits for all of it and prints
//                       "orphan exit N" (or "orphan signal N") for each
//                       process left, then "program signal 9"
//   hold-sigtimedwait   no call fails; the program's first rt_sigtimedwait
//                       is held, with a file "sigtimedwait-held" made in
//                       the working folder, until the program makes
//                       "sigtimedwait-go" there (10 s at most); then it
//                       goes on. This process exits as the program did
// The filter holds for whatever the program starts too.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArch = offsetof(seccomp_data, arch);
constexpr unsigned kArg0 = offsetof(seccomp_data, args);  // its low half
constexpr unsigned kPidfdType = 3;                        // P_PIDFD

// A system call to refuse with `err`: always, or when its first argument
// has one of the bits `anyBit` or equals `equals`. With `kills`, the
// filter answers it with `action` instead.
struct Rule {
  long nr;
  int err;
  unsigned anyBit = 0;
  unsigned equals = 0;
  bool byEquals = false;
  bool kills = false;
  unsigned action = 0;
};

Rule whenBit(long nr, int err, unsigned bit) { return {nr, err, bit, 0, false}; }
Rule whenEquals(long nr, int err, unsigned value) { return {nr, err, 0, value, true}; }
Rule answered(long nr, unsigned action) { return {nr, 0, 0, 0, false, true, action}; }

std::vector<sock_filter> filterOf(const std::vector<Rule>& rules) {
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
  };
  for (const Rule& r : rules) {
    const auto refuse =
        r.kills ? r.action
                : static_cast<unsigned>(SECCOMP_RET_ERRNO | static_cast<unsigned>(r.err));
    const bool checksArg = r.anyBit != 0 || r.byEquals;
    // Past this rule's instructions when it is another call.
    const unsigned char skip = checksArg ? 4 : 1;
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.nr), 0, skip));
    if (checksArg) {
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
      const sock_filter test = BPF_JUMP(BPF_JMP | (r.byEquals ? BPF_JEQ : BPF_JSET) | BPF_K,
                                        r.byEquals ? r.equals : r.anyBit, 0, 1);
      f.push_back(test);
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    if (checksArg) {
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
    }
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

const std::vector<Rule> kEpermClonePidfd = {whenBit(SYS_clone, EPERM, CLONE_PIDFD),
                                            {SYS_clone3, ENOSYS}};
const std::vector<Rule> kEpermCloseRange = {{SYS_close_range, EPERM}};
const std::vector<Rule> kEpermPidfdSignal = {{SYS_pidfd_send_signal, EPERM}};
const std::vector<Rule> kEpermWaitidPidfd = {whenEquals(SYS_waitid, EPERM, kPidfdType)};

std::vector<Rule> allOf(const std::vector<std::vector<Rule>>& sets) {
  std::vector<Rule> all;
  for (const auto& s : sets) {
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

const std::map<std::string, std::vector<Rule>>& modes() {
  static const std::map<std::string, std::vector<Rule>> m = {
      {"old-kernel",
       {whenBit(SYS_clone, EINVAL, CLONE_PIDFD),
        {SYS_clone3, ENOSYS},
        {SYS_close_range, ENOSYS},
        {SYS_pidfd_open, ENOSYS},
        {SYS_pidfd_send_signal, ENOSYS},
        whenEquals(SYS_waitid, EINVAL, kPidfdType)}},
      {"no-process", {{SYS_clone, EAGAIN}, {SYS_clone3, EAGAIN}}},
      {"no-memory", {{SYS_clone, ENOMEM}, {SYS_clone3, ENOMEM}}},
      {"no-descriptor", {{SYS_clone, EMFILE}, {SYS_clone3, EMFILE}}},
      {"no-file", {{SYS_clone, ENFILE}, {SYS_clone3, ENFILE}}},
      {"enfile-clone-pidfd", {whenBit(SYS_clone, ENFILE, CLONE_PIDFD), {SYS_clone3, ENOSYS}}},
      {"echild-waitid", {{SYS_waitid, ECHILD}}},
      {"eperm-clone3", {{SYS_clone3, EPERM}}},
      {"eperm-clone-pidfd", kEpermClonePidfd},
      {"eperm-close-range", kEpermCloseRange},
      {"eperm-pidfd-signal", kEpermPidfdSignal},
      {"eperm-waitid-pidfd", kEpermWaitidPidfd},
      {"eperm-setpgid", {{SYS_setpgid, EPERM}}},
      {"sandbox",
       allOf({kEpermClonePidfd, kEpermCloseRange, kEpermPidfdSignal, kEpermWaitidPidfd})},
      {"no-proc", {}},
      {"no-usr-local", {}},
      {"einval-clone3", {{SYS_clone3, EINVAL}}},
      {"e2big-clone3", {{SYS_clone3, E2BIG}}},
      {"eperm-dup3", {{SYS_dup3, EPERM}}},
      {"kill-close-range", {answered(SYS_close_range, SECCOMP_RET_KILL_PROCESS)}},
      {"kill-thread-close-range", {answered(SYS_close_range, SECCOMP_RET_KILL_THREAD)}},
      {"trap-close-range", {answered(SYS_close_range, SECCOMP_RET_TRAP)}},
      {"kill-getdents", {answered(SYS_getdents64, SECCOMP_RET_KILL_PROCESS)}},
      {"kill-dup3", {answered(SYS_dup3, SECCOMP_RET_KILL_PROCESS)}},
      {"kill-chdir", {answered(SYS_chdir, SECCOMP_RET_KILL_PROCESS)}},
  };
  return m;
}

// The rules of every mode in `list`, "a,b"; false if one is unknown.
bool rulesOf(const std::string& list, std::vector<Rule>& rules) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const auto mode = modes().find(list.substr(at, comma - at));
    if (mode == modes().end()) {
      return false;
    }
    rules.insert(rules.end(), mode->second.begin(), mode->second.end());
    at = comma + 1;
  }
  return true;
}

bool hasMode(const std::string& list, const std::string& mode) {
  return ("," + list + ",").find("," + mode + ",") != std::string::npos;
}

// `folder` hidden under an empty tmpfs, in a mount namespace of our own
// whose mounts do not propagate back.
bool hide(const char* folder) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", folder, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") !=
          0) {
    std::printf("SKIP: no mount namespace to hide %s in: %s\n", folder, std::strerror(errno));
    return false;
  }
  return true;
}

// Sends or receives one descriptor over a Unix socket.
bool sendDescriptor(int sock, int fd) {
  char data = 0;
  iovec io{&data, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof fd)] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = room;
  msg.msg_controllen = sizeof room;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(sock, &msg, 0) == 1;
}

int receiveDescriptor(int sock) {
  char data = 0;
  iovec io{&data, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = room;
  msg.msg_controllen = sizeof room;
  if (::recvmsg(sock, &msg, 0) != 1) {
    return -1;
  }
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  int fd = -1;
  if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  return fd;
}

// In the program, before its execv: a filter that holds every
// prctl(PR_SET_PDEATHSIG), or with `sigtimedwait` every rt_sigtimedwait,
// for the process that listens, `sock`'s peer.
[[noreturn]] void runHeld(int sock, char** program, bool sigtimedwait = false) {
  sock_filter f[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
               static_cast<unsigned>(sigtimedwait ? SYS_rt_sigtimedwait : SYS_prctl), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      // Any first argument of rt_sigtimedwait: PR_SET_PDEATHSIG's test, made
      // to pass whatever it holds.
      BPF_JUMP(BPF_JMP | (sigtimedwait ? BPF_JGE : BPF_JEQ) | BPF_K,
               sigtimedwait ? 0U : static_cast<unsigned>(PR_SET_PDEATHSIG), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog = {static_cast<unsigned short>(std::size(f)), f};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("restricted: no_new_privs");
    ::_exit(2);
  }
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (listener < 0 || !sendDescriptor(sock, static_cast<int>(listener))) {
    std::perror("restricted: seccomp listener");
    ::_exit(2);
  }
  ::close(static_cast<int>(listener));
  ::close(sock);
  ::execv(program[0], program);
  std::perror("restricted: execv");
  ::_exit(2);
}

void sayHowItEnded(const char* who, int status) {
  if (WIFSIGNALED(status)) {
    std::printf("%s signal %d\n", who, WTERMSIG(status));
  } else {
    std::printf("%s exit %d\n", who, WEXITSTATUS(status));
  }
}

// The parent-gone mode: see the top of this file.
int killAtDeathSignal(char** program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("restricted: parent-gone");
    return 2;
  }
  const pid_t target = ::fork();
  if (target == 0) {
    ::close(pair[0]);
    runHeld(pair[1], program);
  }
  ::close(pair[1]);
  const int listener = receiveDescriptor(pair[0]);
  ::close(pair[0]);
  int status = 0;
  if (listener >= 0) {
    pollfd p = {listener, POLLIN, 0};
    seccomp_notif request{};
    while (::waitpid(target, &status, WNOHANG) == 0) {
      if (::poll(&p, 1, 100) == 1 && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
        ::kill(target, SIGKILL);
        ::waitpid(target, &status, 0);
        seccomp_notif_resp response{};
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
        break;
      }
    }
    ::close(listener);
  }
  int orphan = 0;
  pid_t pid = 0;
  while ((pid = ::waitpid(-1, &orphan, 0)) > 0) {
    if (pid != target) {
      sayHowItEnded("orphan", orphan);
    } else {
      status = orphan;
    }
  }
  sayHowItEnded("program", status);
  return 0;
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

// The hold-sigtimedwait mode: see the top of this file.
int holdFirstSigtimedwait(char** program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("restricted: hold-sigtimedwait");
    return 2;
  }
  const pid_t target = ::fork();
  if (target == 0) {
    ::close(pair[0]);
    runHeld(pair[1], program, true);
  }
  ::close(pair[1]);
  const int listener = receiveDescriptor(pair[0]);
  ::close(pair[0]);
  int status = 0;
  bool held = false;
  pollfd p = {listener, POLLIN, 0};
  while (listener >= 0 && ::waitpid(target, &status, WNOHANG) == 0) {
    seccomp_notif request{};
    if (::poll(&p, 1, 100) != 1 || ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      continue;
    }
    if (!held) {
      held = true;
      const int mark = ::open("sigtimedwait-held", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ::close(mark);
      for (int ms = 0; ms < 10000 && !exists("sigtimedwait-go"); ms += 2) {
        ::usleep(2000);
      }
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  if (listener >= 0) {
    ::close(listener);
  }
  while (::waitpid(target, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "parent-gone") {
    return killAtDeathSignal(argv + 2);
  }
  if (argc > 2 && std::string(argv[1]) == "hold-sigtimedwait") {
    return holdFirstSigtimedwait(argv + 2);
  }
  std::vector<Rule> rules;
  if (argc < 3 || !rulesOf(argv[1], rules)) {
    std::fprintf(stderr, "usage: restricted MODE[,MODE...] PROGRAM ARGS...\n");
    return 2;
  }
  if ((hasMode(argv[1], "no-proc") && !hide("/proc")) ||
      (hasMode(argv[1], "no-usr-local") && !hide("/usr/local/bin"))) {
    return 77;
  }
  std::vector<sock_filter> filter = filterOf(rules);
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("restricted: seccomp");
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::perror("restricted: execv");
  return 2;
}
