// Regenerates the Go code of service.proto in the folder given (the
// current one by default) and says how it went; protoc is stopped if it
// runs for more than a minute.
#include <drevik.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : ".";
  std::stop_source stop;
  // Requests the stop once a minute has passed, unless it ends first.
  std::jthread deadline([&stop](const std::stop_token& done) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    wake.wait_for(lock, done, std::chrono::minutes(1), [] { return false; });
    if (!done.stop_requested()) {
      stop.request_stop();
    }
  });
  const drevik::Outcome err = drevik::GenerateProtos(folder, stop.get_token());
  deadline.request_stop();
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
