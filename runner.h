// Internal to the drevik library and its tests; not installed.
#ifndef DREVIK_RUNNER_H
#define DREVIK_RUNNER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drevik.h"

namespace drevik {

// Runs `cmd` with `args` as a child process and waits for it to end.
// The child gets the collapsed environment and the working directory of
// the caller, the null device on standard input and output, and an
// in-memory capture on standard error that the Error hands back when it
// fails. A bare name is searched along PATH; a name holding "/" is used
// as it is.
[[nodiscard]] Outcome runCommand(const std::string& cmd,
                                 const std::vector<std::string>& args);

// Splits a PATH value at ":"; an empty entry stands for ".".
class PathEntries {
 public:
  explicit PathEntries(std::string_view path) noexcept : rest_(path) {}
  // Sets `entry` to the next entry; false once none is left.
  bool next(std::string_view& entry) noexcept;

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Sets `out` to `dir` "/" `name`, reusing its storage.
void joinPath(std::string& out, std::string_view dir, std::string_view name);

// The first `dir/name` along `path` that exists, is not a directory and
// has an execute bit set; nothing when none does.
[[nodiscard]] std::optional<std::string> searchPath(std::string_view name,
                                                    std::string_view path);

// The entries of `env` with each name kept once: the later value wins and
// stands where the name first appeared. Entries without "=" are kept, a
// repeated one once. The result points into `env` and ends with nullptr.
[[nodiscard]] std::vector<char*> collapseEnvironment(char* const* env);

}  // namespace drevik

#endif  // DREVIK_RUNNER_H
