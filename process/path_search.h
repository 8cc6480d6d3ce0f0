// Internal to the drevik library: finding a program along PATH.
#ifndef DREVIK_PROCESS_PATH_SEARCH_H
#define DREVIK_PROCESS_PATH_SEARCH_H

#include <optional>
#include <string>
#include <string_view>

namespace drevik {

// The entries of a PATH value, split at ":"; an empty entry stands for ".".
class PathEntries {
 public:
  explicit PathEntries(std::string_view path) noexcept : rest_(path) {}
  // The next entry, or nothing once none is left.
  [[nodiscard]] std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Whether `path` exists, is not a directory and has an execute bit set.
[[nodiscard]] bool isExecutableFile(const std::string& path);

// `dir` "/" `name`.
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

// The first `dir/name` along `path` that exists, is not a directory and
// has an execute bit set; nothing when none does. A relative entry is
// looked up below `base` (the working directory when empty), and the
// path handed back is then relative too, for a child started in `base`.
[[nodiscard]] std::optional<std::string> searchPath(std::string_view name, std::string_view path,
                                                    std::string_view base = {});

}  // namespace drevik

#endif  // DREVIK_PROCESS_PATH_SEARCH_H
