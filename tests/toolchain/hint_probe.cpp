// Calls GenerateProtos in the folder given and prints the Error's hint as
// it is, so that the toolchain tests can hold it against the command's.
#include <cstdio>

#include "drevik.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hint_probe FOLDER\n");
    return 2;
  }
  const drevik::Outcome e = drevik::GenerateProtos(argv[1]);
  if (e) {
    std::fputs(e->hint.c_str(), stdout);
  }
  return e ? 1 : 0;
}
