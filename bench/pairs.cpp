// Times two commands in alternation, A then B, for N pairs, and prints the
// median wall time of each and the median of the per-pair ratios A/B.
//   pairs N DIR -- A... -- B...
// Both run in DIR with the caller's environment, output to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double timeOnce(std::vector<char*>& argv, const char* dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir);
  const double start = now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "pairs: cannot start %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double elapsed = now() - start;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pairs: %s failed\n", argv[0]);
    std::exit(2);
  }
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: pairs N DIR -- A... -- B...\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const char* dir = argv[2];
  std::vector<char*> a;
  std::vector<char*> b;
  std::vector<char*>* into = &a;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--" && into == &a) {
      into = &b;
      continue;
    }
    into->push_back(argv[i]);
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  timeOnce(a, dir);  // warm the page cache for both
  timeOnce(b, dir);
  std::vector<double> ta;
  std::vector<double> tb;
  std::vector<double> ratio;
  for (int i = 0; i < n; ++i) {
    ta.push_back(timeOnce(a, dir));
    tb.push_back(timeOnce(b, dir));
    ratio.push_back(ta.back() / tb.back());
  }
  std::printf("%.3f %.3f %.4f\n", median(ta) * 1e3, median(tb) * 1e3, median(ratio));
  return 0;
}
