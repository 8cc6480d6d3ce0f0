#include <algorithm>
#include <utility>

#include "process/path_search.h"
#include "protoc/hint_parts.h"

namespace drevik::protoc {

namespace {

// The folders Go installs programs into: $GOBIN, the bin folder of each
// $GOPATH entry, and $HOME/go/bin, GOPATH's default. Go takes no relative
// GOPATH entry, and an empty one stands for none.
std::vector<std::string> goBinFolders(const HintPlace& place) {
  std::vector<std::string> folders;
  if (place.gobin != nullptr && *place.gobin != '\0') {
    folders.emplace_back(place.gobin);
  }
  if (place.gopath != nullptr) {
    PathEntries entries(place.gopath);
    while (const std::optional<std::string_view> entry = entries.next()) {
      if (entry->front() == '/') {
        folders.push_back(std::string(*entry) + "/bin");
      }
    }
  }
  if (place.home != nullptr && *place.home != '\0') {
    folders.push_back(std::string(place.home) + "/go/bin");
  }
  return folders;
}

// Plug-ins Go installed outside PATH, by folder.
using Elsewhere = std::vector<std::pair<std::string, std::vector<std::string_view>>>;

void addElsewhere(Elsewhere& elsewhere, const std::string& dir, std::string_view name) {
  auto at = std::find_if(elsewhere.begin(), elsewhere.end(),
                         [&dir](const auto& e) { return e.first == dir; });
  if (at == elsewhere.end()) {
    elsewhere.push_back({dir, {name}});
  } else {
    at->second.push_back(name);
  }
}

std::string notOnPathHint(const Elsewhere& elsewhere) {
  std::string hint;
  for (const auto& [dir, names] : elsewhere) {
    hint += joinNames(names);
    hint += names.size() == 1 ? " is in " : " are in ";
    hint += visible(dir) + ", which is not on PATH: " + exportLine(dir) + "\n";
  }
  return hint;
}

std::string notInstalledHint(const std::vector<const Plugin*>& missing) {
  if (missing.empty()) {
    return {};
  }
  std::vector<std::string_view> names;
  std::string debian = "apt-get install";
  std::string go;
  for (const Plugin* p : missing) {
    names.push_back(p->name);
    debian += " " + std::string(p->name);
    go += (go.empty() ? "" : " and ") + std::string(p->goInstall);
  }
  return joinNames(names) + (names.size() == 1 ? " is" : " are") + " not installed: on Debian, " +
         debian + "; with Go, " + go + ", then " + exportLine("$(go env GOPATH)/bin") + "\n";
}

}  // namespace

// For each plug-in not on PATH: where Go put it, or how to install it;
// for the one protoc named that is on PATH: that protoc could not run it.
std::string pluginHint(std::string_view named, const HintPlace& place) {
  std::string hint;
  Elsewhere elsewhere;
  std::vector<const Plugin*> missing;
  const std::vector<std::string> goBins = goBinFolders(place);
  for (const Plugin& p : kPlugins) {
    if (auto found = onPath(p.name, place)) {
      if (p.name == named) {
        hint += std::string(p.name) + " is on PATH as " + visible(*found) +
                ", but protoc could not run it\n";
      }
    } else if (const std::string dir = folderHolding(p.name, goBins); !dir.empty()) {
      addElsewhere(elsewhere, dir, p.name);
    } else {
      missing.push_back(&p);
    }
  }
  return hint + notOnPathHint(elsewhere) + notInstalledHint(missing);
}

std::string lookupHint(const HintPlace& place) {
  if (const std::string dir = folderHolding("protoc", place.protocFolders); !dir.empty()) {
    return "protoc is in " + visible(dir) + ", which is not on PATH: " + exportAheadLine(dir) +
           "\n";
  }
  return "protoc comes with the Protocol Buffers compiler: on Debian, apt-get install "
         "protobuf-compiler\n"
         "or unpack protoc's release archive (https://github.com/protocolbuffers/protobuf/"
         "releases) into $HOME/.local, which puts bin/protoc beside include/, then " +
         exportAheadLine("$HOME/.local/bin") +
         ", ahead of the rest of PATH, where Debian's protoc may already be: its Go plug-ins "
         "bring it along\n";
}

}  // namespace drevik::protoc
