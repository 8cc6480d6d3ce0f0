// Times two commands in alternation, A then B, for N pairs, and prints the
// median wall time of each and the median of the per-pair ratios A/B.
//   pairs N DIR -- A... -- B...
// Both run in DIR with the caller's environment, output to /dev/null.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "timed_run.h"

namespace {

double timeOnce(std::vector<char*>& argv, const char* dir) {
  return bench::runTimed("pairs", argv.data(), dir).seconds;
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
  std::printf("%.3f %.3f %.4f\n", bench::median(ta) * 1e3, bench::median(tb) * 1e3,
              bench::median(ratio));
  return 0;
}
