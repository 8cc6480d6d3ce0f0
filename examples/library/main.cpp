// Regenerates the Go code of service.proto in the folder given (the
// current one by default) and says how it went.
#include <drevik.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : ".";
  const drevik::Outcome err = drevik::GenerateProtos(folder);
  if (!err) {
    std::puts("generated");
    return 0;
  }
  // protoc's own messages, when it ran and failed; empty otherwise.
  std::fputs(err->diagnostics.c_str(), stderr);
  const std::string_view step = drevik::stepName(err->step);
  std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(step.size()), step.data(),
               err->description.c_str());
  // What to do next, a line or more, when the cause is known.
  std::fputs(err->hint.c_str(), stderr);
  return 1;
}
