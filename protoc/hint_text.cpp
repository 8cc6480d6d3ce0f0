#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "process/path_search.h"
#include "protoc/hint_parts.h"

namespace drevik::protoc {

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += i + 1 == names.size() ? " and " : ", ";
    }
    text += names[i];
  }
  return text;
}

std::string exportLine(std::string_view dir) {
  return "export PATH=\"$PATH:" + std::string(dir) + "\"";
}

std::string exportAheadLine(std::string_view dir) {
  return "export PATH=\"" + std::string(dir) + ":$PATH\"";
}

std::string protocNamed(const HintPlace& place) {
  return place.protoc.empty() ? std::string("protoc") : place.protoc;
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

std::string realPathOf(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
  return real ? std::string(real.get()) : path;
}

// A link to the same binary, as /bin/protoc is to /usr/bin/protoc where
// /bin links to /usr/bin, is no other protoc.
std::string laterProtocOnPath(const HintPlace& place) {
  if (place.path == nullptr || place.protoc.empty()) {
    return {};
  }
  std::string first;
  PathEntries entries(place.path);
  while (const std::optional<std::string_view> entry = entries.next()) {
    const std::string dir =
        entry->front() == '/' ? std::string(*entry) : joinPath(place.folder, *entry);
    const std::string candidate = joinPath(dir, "protoc");
    if (!isExecutableFile(candidate)) {
      continue;
    }
    if (realPathOf(candidate) == place.protoc) {
      first = first.empty() ? dir : first;
    } else if (!first.empty()) {
      std::string note = "; PATH has another protoc after it, " + candidate;
      note += " (";
      note += first + " comes ahead of ";
      note += dir + "): if that one is newer, ";
      return note + exportAheadLine(dir) + " runs it";
    }
  }
  return {};
}

std::string newerPlugin(const Plugin& p, const std::optional<std::string>& found) {
  std::string how(p.goInstall);
  if (found) {
    how += ", with $(go env GOPATH)/bin before " + parentOf(*found) + " on PATH";
  }
  return how;
}

std::string protocThatRan(const HintPlace& place) {
  const std::optional<std::string> found = onPath("protoc", place);
  return found ? realPathOf(*found) : std::string();
}

}  // namespace drevik::protoc
