// Runs a program one instruction at a time, and each process it starts
// until that one's execve, and tells which of the program's code a run
// executes:
//   trace_run [-a ADDRESSES] -- PROGRAM ARGS...
// prints "instructions N windows W": the instructions executed in the
// program's own code (its process's and, until their execve, its
// children's, which share its memory or a copy of it) and the distinct
// 64 KiB windows of it they fall in, the unit in which the kernel maps a
// file's pages around a fault. With -a, writes each address executed
// once, in hexadecimal, in the order first executed. Exits 77 with one
// line where ptrace is refused, 2 where PROGRAM fails or cannot be run.
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kRefused = 77;
constexpr int kFailed = 2;
constexpr unsigned kWindowShift = 16;

struct Range {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// The executable mappings of `path` in process `pid`.
std::vector<Range> codeOf(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<Range> code;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0;
    unsigned long long to = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    char dev[16] = {};
    unsigned long long inode = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &from, &to, perms, &offset,
                    dev, &inode, &used) < 6 ||
        perms[2] != 'x') {
      continue;
    }
    if (line.compare(static_cast<std::size_t>(used), std::string::npos, path) == 0) {
      code.push_back({from, to});
    }
  }
  return code;
}

bool within(const std::vector<Range>& code, std::uint64_t at) {
  for (const Range& r : code) {
    if (at >= r.from && at < r.to) {
      return true;
    }
  }
  return false;
}

[[noreturn]] void startTraced(char** argv) {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "trace_run: ptrace is refused here: %s\n", std::strerror(errno));
    _exit(kRefused);
  }
  execv(argv[0], argv);
  std::fprintf(stderr, "trace_run: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(kFailed);
}

}  // namespace

int main(int argc, char** argv) {
  const char* addresses = nullptr;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-a") == 0) {
    addresses = argv[2];
    first = 3;
  }
  if (first >= argc || std::strcmp(argv[first], "--") != 0 || first + 1 >= argc) {
    std::fprintf(stderr, "usage: trace_run [-a ADDRESSES] -- PROGRAM ARGS...\n");
    return kFailed;
  }
  char** program = argv + first + 1;
  char resolved[PATH_MAX];
  if (realpath(program[0], resolved) == nullptr) {
    std::fprintf(stderr, "trace_run: %s: %s\n", program[0], std::strerror(errno));
    return kFailed;
  }
  const pid_t root = fork();
  if (root < 0) {
    std::perror("trace_run: fork");
    return kFailed;
  }
  if (root == 0) {
    startTraced(program);
  }
  int status = 0;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) {
    // The child could not be traced or run: it said why.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kFailed;
  }
  ptrace(PTRACE_SETOPTIONS, root, nullptr,
         PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
             PTRACE_O_EXITKILL);
  const std::vector<Range> code = codeOf(root, resolved);
  if (code.empty()) {
    std::fprintf(stderr, "trace_run: no code of %s mapped\n", resolved);
    return kFailed;
  }
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::uint64_t> order;
  std::set<std::uint64_t> windows;
  std::uint64_t instructions = 0;
  std::set<pid_t> traced = {root};
  int rootStatus = -1;
  ptrace(PTRACE_SINGLESTEP, root, nullptr, nullptr);
  while (!traced.empty()) {
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == root) {
        rootStatus = status;
      }
      traced.erase(pid);
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    const int event = status >> 16;
    const int sig = WSTOPSIG(status);
    if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
      unsigned long child = 0;
      ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
      traced.insert(static_cast<pid_t>(child));
    } else if (event == PTRACE_EVENT_EXEC && pid != root) {
      // Another program from here on: let it run untraced.
      ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      traced.erase(pid);
      continue;
    }
    traced.insert(pid);  // a new child may stop before its parent's event
    int pass = 0;
    if (event == 0 && sig != SIGTRAP && sig != SIGSTOP) {
      pass = sig;
    }
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0 && within(code, regs.rip)) {
      ++instructions;
      if (seen.insert(regs.rip).second) {
        order.push_back(regs.rip);
        windows.insert(regs.rip >> kWindowShift);
      }
    }
    ptrace(PTRACE_SINGLESTEP, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
  }
  if (addresses != nullptr) {
    std::FILE* out = std::fopen(addresses, "w");
    if (out == nullptr) {
      std::perror(addresses);
      return kFailed;
    }
    for (const std::uint64_t at : order) {
      std::fprintf(out, "%llx\n", static_cast<unsigned long long>(at));
    }
    std::fclose(out);
  }
  if (!WIFEXITED(rootStatus) || WEXITSTATUS(rootStatus) != 0) {
    std::fprintf(stderr, "trace_run: %s did not exit 0\n", program[0]);
    return kFailed;
  }
  std::printf("instructions %llu windows %zu\n", static_cast<unsigned long long>(instructions),
              windows.size());
  return 0;
}
