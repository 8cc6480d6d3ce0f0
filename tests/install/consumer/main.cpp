// Built against an installed drevik: prints the outcome of one run.
#include <drevik.h>

#include <cstdio>

int main() {
  const drevik::Outcome err = drevik::GenerateProtos();
  if (!err) {
    std::puts("generated");
    return 0;
  }
  std::printf("failed at step %d: %s\n", static_cast<int>(err->step), err->description.c_str());
  return 1;
}
