// Builds only if drevik.h is the one header of the library in sight, in
// the standard the build chose; then runs protoc in the folder given and
// says how it went.
#include <drevik.h>

#include <cstdio>

#include "hidden.h"

#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : ".";
  drevik::Outcome err = drevik::GenerateProtos(folder);
#if defined(__cpp_lib_jthread)
  if (!err) {
    std::stop_source never;
    err = drevik::GenerateProtos(folder, never.get_token());
  }
#endif
  if (err) {
    std::printf("%s: %s\n", std::string(drevik::stepName(err->step)).c_str(),
                err->description.c_str());
    return 1;
  }
  std::printf("generated in C++%ld\n", __cplusplus / 100 % 100);
  return 0;
}
