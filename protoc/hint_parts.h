// Internal to the hints: the parts each kind of failure's hint is made
// of, and the wording they share.
#ifndef DREVIK_PROTOC_HINT_PARTS_H
#define DREVIK_PROTOC_HINT_PARTS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protoc/hints.h"
#include "protoc/words.h"

namespace drevik::hints {

// "A", "A and B", "A, B and C".
[[nodiscard]] std::string joinNames(const std::vector<std::string_view>& names);
// The line that puts `dir` on PATH.
[[nodiscard]] std::string exportLine(std::string_view dir);
// `path` without its last component.
[[nodiscard]] std::string parentOf(const std::string& path);
// Where `name` is on protoc's PATH, made absolute; nothing when it is not.
[[nodiscard]] std::optional<std::string> onPath(std::string_view name, const HintPlace& place);
// The first of `folders` that holds an executable `name`, or "".
[[nodiscard]] std::string folderHolding(std::string_view name,
                                        const std::vector<std::string>& folders);

// No protoc on PATH.
[[nodiscard]] std::string lookupHint(const HintPlace& place);
// protoc could not run the plug-in `named`.
[[nodiscard]] std::string pluginHint(std::string_view named, const HintPlace& place);
// `file` has no go_package option.
[[nodiscard]] std::string goPackageHint(std::string_view file);
// The import `file` was not found, or reached above the folder.
[[nodiscard]] std::string importHint(std::string_view file, const HintPlace& place,
                                     bool aboveFolder);

// Who cannot read editions: an index into words::kPlugins, or kProtoc.
inline constexpr std::size_t kProtoc = words::kPlugins.size();
// Who says, in `line`, that it cannot read service.proto's editions.
[[nodiscard]] std::optional<std::size_t> cannotReadEditions(std::string_view line,
                                                            const HintPlace& place);
[[nodiscard]] std::string editionsHint(std::size_t who, const HintPlace& place);

}  // namespace drevik::hints

#endif  // DREVIK_PROTOC_HINT_PARTS_H
