// Internal to the drevik library: the environment handed to the child.
#ifndef DREVIK_PROCESS_ENVIRONMENT_H
#define DREVIK_PROCESS_ENVIRONMENT_H

#include <optional>
#include <string_view>
#include <vector>

namespace drevik {

// The entries of `env` with each name kept once: the later value wins and
// stands where the name first appeared. Entries without "=" are kept, a
// repeated one once. The result points into `env` and ends with nullptr.
[[nodiscard]] std::vector<char*> collapseEnvironment(char* const* env);

// The collapse of `env` where some name in it appears twice, or where
// `env` is nullptr (an empty one); nothing where no name repeats, and
// `env` is to be handed on as it is.
[[nodiscard]] std::optional<std::vector<char*>> collapsedIfRepeated(char* const* env);

// The value of `name` in `env` as the collapsed environment has it: the
// later one of a name given twice; nullptr when unset.
[[nodiscard]] const char* environmentValue(char* const* env, std::string_view name);

}  // namespace drevik

#endif  // DREVIK_PROCESS_ENVIRONMENT_H
