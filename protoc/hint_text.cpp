#include <unistd.h>

#include "process/path_search.h"
#include "protoc/hint_parts.h"

namespace drevik::hints {

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string exportLine(std::string_view dir) {
  return "export PATH=\"$PATH:" + std::string(dir) + "\"";
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::optional<std::string> onPath(std::string_view name, const HintPlace& place) {
  std::optional<std::string> found =
      searchPath(name, place.path != nullptr ? place.path : "", place.folder);
  if (found && found->front() != '/') {
    *found = place.folder + "/" + *found;
  }
  return found;
}

}  // namespace drevik::hints
