// What the bench's timers share: one run of a program in a folder, its
// streams on /dev/null, timed and with its minor page faults.
#ifndef DREVIK_BENCH_TIMED_RUN_H
#define DREVIK_BENCH_TIMED_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char** environ;

namespace bench {

inline double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Run {
  double seconds = 0;
  long faults = 0;  // wait4's rusage: the process and the children it reaped
};

// Runs `argv` (searched along PATH if bare) in `dir` with the caller's
// environment; a program that cannot start or fails ends the timer
// `tool` with status 2.
inline Run runTimed(const char* tool, char* const* argv, const char* dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir);
  const double start = now();
  pid_t pid = -1;
  if (const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ); err != 0) {
    std::fprintf(stderr, "%s: cannot start %s: %s\n", tool, argv[0], std::strerror(err));
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double elapsed = now() - start;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: %s failed\n", tool, argv[0]);
    std::exit(2);
  }
  return {elapsed, usage.ru_minflt};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench

#endif  // DREVIK_BENCH_TIMED_RUN_H
