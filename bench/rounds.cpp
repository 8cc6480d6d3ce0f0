// Times programs in rounds: each round runs every command once, in an
// order of its own (shuffled, the same from one sitting to the next), so
// that no command always comes first, last, or after the same one: what
// one run leaves in the caches and the page tables for the next lands on
// all alike.
//   rounds N DIR -- LABEL:A... -- LABEL:B... ...
// Commands with the same label are copies of one program. For each label
// it prints "time LABEL MS faults F": the median over the rounds of the
// mean wall time of its copies, and the mean minor page faults of a run
// (wait4's rusage: the process and the children it reaped); for each two
// labels, "ratio X Y R", the median of the per-round ratios of their
// means; for each label with two copies or more, "aa LABEL R", the median
// of the per-round ratios of its first copy to its second. All run in
// DIR with the caller's environment, output to /dev/null.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "timed_run.h"

namespace {

struct Command {
  std::string label;
  std::vector<char*> argv;
};

using bench::median;
using bench::Run;

Run runOnce(const Command& c, const char* dir) {
  return bench::runTimed("rounds", c.argv.data(), dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: rounds N DIR -- LABEL:A... -- LABEL:B... ...\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const char* dir = argv[2];
  std::vector<Command> commands;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      if (i + 1 >= argc) {
        break;
      }
      std::string first = argv[++i];
      const std::size_t colon = first.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "rounds: %s has no LABEL:\n", first.c_str());
        return 2;
      }
      commands.push_back({first.substr(0, colon), {}});
      commands.back().argv.push_back(argv[i] + colon + 1);
      continue;
    }
    commands.back().argv.push_back(argv[i]);
  }
  std::vector<std::string> labels;
  for (Command& c : commands) {
    c.argv.push_back(nullptr);
    if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) {
      labels.push_back(c.label);
    }
  }
  for (const Command& c : commands) {
    runOnce(c, dir);  // warm the page cache for each
  }
  const std::size_t k = commands.size();
  std::vector<std::vector<Run>> runs(static_cast<std::size_t>(n), std::vector<Run>(k));
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffler(1);
  for (int r = 0; r < n; ++r) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t which : order) {
      runs[static_cast<std::size_t>(r)][which] = runOnce(commands[which], dir);
    }
  }
  // Per round, the mean time of each label's copies.
  std::map<std::string, std::vector<double>> mean;
  for (const std::string& label : labels) {
    long faults = 0;
    int counted = 0;
    for (const std::vector<Run>& round : runs) {
      double sum = 0;
      int copies = 0;
      for (std::size_t j = 0; j < k; ++j) {
        if (commands[j].label == label) {
          sum += round[j].seconds;
          faults += round[j].faults;
          ++copies;
          ++counted;
        }
      }
      mean[label].push_back(sum / copies);
    }
    std::printf("time %s %.4f faults %.1f\n", label.c_str(), median(mean[label]) * 1e3,
                static_cast<double>(faults) / counted);
  }
  for (std::size_t a = 0; a < labels.size(); ++a) {
    for (std::size_t b = a + 1; b < labels.size(); ++b) {
      std::vector<double> ratio;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        ratio.push_back(mean[labels[a]][r] / mean[labels[b]][r]);
      }
      std::printf("ratio %s %s %.4f\n", labels[a].c_str(), labels[b].c_str(), median(ratio));
    }
  }
  for (const std::string& label : labels) {
    std::vector<std::size_t> copies;
    for (std::size_t j = 0; j < k; ++j) {
      if (commands[j].label == label) {
        copies.push_back(j);
      }
    }
    if (copies.size() < 2) {
      continue;
    }
    std::vector<double> ratio;
    for (const std::vector<Run>& round : runs) {
      ratio.push_back(round[copies[0]].seconds / round[copies[1]].seconds);
    }
    std::printf("aa %s %.4f\n", label.c_str(), median(ratio));
  }
  return 0;
}
