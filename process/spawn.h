// Internal to the drevik library: starting the child process itself, from
// the clone to the execve.
#ifndef DREVIK_PROCESS_SPAWN_H
#define DREVIK_PROCESS_SPAWN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace drevik {

// What the wait reads the child's standard error by, a bufferful at a
// time (process/child.cpp). The block spawn allocates for the new process
// is at least as large: the buffer, allocated as soon as that block is
// freed, is then handed the pages the block has just faulted in rather
// than fresh ones.
inline constexpr std::size_t kReadBuffer = 16384;

// Everything the new process needs, made ready by the parent, since
// between the clone and the execve it may do nothing but system calls.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;  // nullptr: the parent's working directory
  int in = -1;                   // each becomes standard input, output and
  int out = -1;                  // error (the writing end of its pipe);
  int errPipe = -1;              // all three must be above 2
  std::uint64_t mask = 0;        // the signal mask it starts with, bit N-1 for N
};

// The step of a start that failed.
enum class SpawnStep : std::uint8_t {
  none,    // none did: the program runs
  setup,   // the new process's own preparation
  clone,   // no process could be made
  folder,  // the new process could not enter ExecPlan::folder
  exec,    // the execve itself
  died,    // a signal ended the new process before its execve
};

// What the new process is doing, each step in turn: where a signal ended
// it, the last one it began.
enum class ChildStep : std::uint8_t {
  none,         // none yet, or none in the memory the parent reads
  coreLimit,    // holds back core dumps, or gives the limit back
  deathSignal,  // asks to die with the calling thread
  handlers,     // puts the host's handlers and SIGCHLD back to the default
  streams,      // wires its standard streams
  folder,       // enters ExecPlan::folder
  closeRange,   // closes the descriptors it inherited with close_range,
  closeListed,  //   else as /proc/self/fd lists them,
  closePolled,  //   else those poll finds open below the hard limit
  group,        // makes a process group of its own
  mask,         // sets the mask the program starts with
  exec,         // calls execve: a death from here on is the program's own
};

// The new process, or the step that failed and its errno, or the step a
// signal ended it in and that signal: the raw report of a start, since
// the new process can make no Error.
struct Spawned {
  pid_t pid = -1;    // when `failed` is none
  int pidfd = -1;    // its pidfd, or -1 where the kernel gives none
  pid_t group = -1;  // its process group, led by it; -1 where it has none
  SpawnStep failed = SpawnStep::none;
  int errnum = 0;
  ChildStep reached = ChildStep::none;  // when `failed` is died
  int signal = 0;                       // the same
};

// Starts `plan.path` as a child that the kernel kills if the calling
// thread ends (unless the program is set-user-ID or has file
// capabilities, for which the kernel forgets that), in a process group
// of its own where the kernel or a sandbox allows one, with SIGCHLD at
// its default and no handler of the host's, and no descriptor but the
// three it is given. A child that failed to run is reaped, and its pidfd
// closed, before this returns. May throw std::bad_alloc before anything
// is started.
[[nodiscard]] Spawned spawn(const ExecPlan& plan);

}  // namespace drevik

#endif  // DREVIK_PROCESS_SPAWN_H
