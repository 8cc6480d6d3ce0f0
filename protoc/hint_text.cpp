#include <unistd.h>

#include <cstdlib>
#include <memory>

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
    *found = joinPath(place.folder, *found);
  }
  return found;
}

std::string folderHolding(std::string_view name, const std::vector<std::string>& folders) {
  for (const std::string& dir : folders) {
    if (isExecutableFile(joinPath(dir, name))) {
      return dir;
    }
  }
  return {};
}

}  // namespace drevik::hints

namespace drevik {

std::string protocThatRan(const HintPlace& place) {
  const std::optional<std::string> found = hints::onPath("protoc", place);
  if (!found) {
    return {};
  }
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(found->c_str(), nullptr), ::free);
  return real ? std::string(real.get()) : *found;
}

}  // namespace drevik
