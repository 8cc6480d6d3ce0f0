// Internal to the drevik library: starting the child process itself, from
// the clone to the execve.
#ifndef DREVIK_CLONE_CHILD_H
#define DREVIK_CLONE_CHILD_H

#include <sys/types.h>

#include <cstdint>

namespace drevik {

// Everything the new process needs, made ready by the parent, since
// between the clone and the execve it may do nothing but system calls.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;  // nullptr: the parent's working directory
  int in = -1;                   // each becomes standard input, output and
  int out = -1;                  // error; all three must be above 2
  int err = -1;
  std::uint64_t mask = 0;  // the signal mask it starts with, bit N-1 for N
};

// Where a start failed.
enum class SpawnStage : int {
  none,    // it did not: the program runs
  setup,   // our own preparation, before the clone or in the child
  clone,   // no process could be made
  folder,  // the child could not enter SpawnPlan::folder
  exec,    // the execve itself
};

struct Spawned {
  pid_t pid = -1;  // the running child, when `failed` is none
  int pidfd = -1;  // its pidfd, or -1 where the kernel gives none
  SpawnStage failed = SpawnStage::none;
  int errnum = 0;
};

// Starts `plan.path` as a child that the kernel kills if the calling
// thread ends, with SIGCHLD at its default and no handler of the host's,
// and no descriptor but the three it is given. A child that failed to
// run is reaped, and its pidfd closed, before this returns. May throw
// std::bad_alloc before anything is started.
[[nodiscard]] Spawned spawn(const SpawnPlan& plan);

}  // namespace drevik

#endif  // DREVIK_CLONE_CHILD_H
