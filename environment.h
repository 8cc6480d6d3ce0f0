// Internal to the drevik library: the environment handed to the child.
#ifndef DREVIK_ENVIRONMENT_H
#define DREVIK_ENVIRONMENT_H

#include <string_view>
#include <vector>

namespace drevik {

// The entries of `env` with each name kept once: the later value wins and
// stands where the name first appeared. Entries without "=" are kept, a
// repeated one once. The result points into `env` and ends with nullptr.
[[nodiscard]] std::vector<char*> collapseEnvironment(char* const* env);

// The value of `name` in a collapsed environment, or nullptr when unset.
[[nodiscard]] const char* environmentValue(const std::vector<char*>& env,
                                           std::string_view name);

}  // namespace drevik

#endif  // DREVIK_ENVIRONMENT_H
