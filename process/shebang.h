// Internal to the drevik library: the "#!" line of a script, as the
// kernel reads it.
#ifndef DREVIK_PROCESS_SHEBANG_H
#define DREVIK_PROCESS_SHEBANG_H

#include <algorithm>
#include <string_view>

namespace drevik {

// What a script's "#!" line names: the interpreter, up to the first blank
// or the line's end, so that a line ending in a carriage return names an
// interpreter with one at its end, as the kernel takes it; and that one's
// argument, if any.
struct Shebang {
  std::string_view interpreter;
  std::string_view argument;
};

// The "#!" line at the start of `head`, the first bytes of a file; an
// empty interpreter where there is none.
[[nodiscard]] inline Shebang shebangIn(std::string_view head) {
  if (!head.starts_with("#!")) {
    return {};
  }
  std::string_view line = head.substr(2, head.find('\n') - 2);
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
  const std::string_view interpreter = line.substr(0, end);
  line.remove_prefix(end);
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  return {interpreter, line.substr(0, line.find_first_of(" \t\r"))};
}

}  // namespace drevik

#endif  // DREVIK_PROCESS_SHEBANG_H
