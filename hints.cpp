#include "hints.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "path_search.h"

namespace drevik {

namespace {

// protoc's and its Go plug-ins' words, as Debian 12 ships them (protoc
// 3.21, protoc-gen-go 1.28, protoc-gen-go-grpc 1.33). Each is matched
// against a whole line of protoc's standard error.
//
//   protoc-gen-go: program not found or is not executable
constexpr std::string_view kPluginNotRun = ": program not found or is not executable";
//   Could not make proto path relative: service.proto: No such file or directory
constexpr std::string_view kNoSchema =
    "Could not make proto path relative: service.proto: No such file or directory";
//   protoc-gen-go: unable to determine Go import path for "service.proto"
constexpr std::string_view kNoGoPackage = "protoc-gen-go: unable to determine Go import path";
//   google/protobuf/timestamp.proto: File not found.
constexpr std::string_view kNotFound = ": File not found.";
//   ../types.proto: Backslashes, consecutive slashes, ".", or ".." are not allowed in the virtual
//   path
constexpr std::string_view kAboveFolder =
    ": Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in the virtual path";
// The well-known types, which come with protoc's include files.
constexpr std::string_view kWellKnown = "google/protobuf/";

struct Plugin {
  std::string_view name;
  std::string_view goInstall;
};

constexpr std::array<Plugin, 2> kPlugins = {{
    {"protoc-gen-go", "go install google.golang.org/protobuf/cmd/protoc-gen-go@latest"},
    {"protoc-gen-go-grpc", "go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest"},
}};

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// The folders Go installs programs into: $GOBIN, the bin folder of each
// $GOPATH entry, and $HOME/go/bin, GOPATH's default.
std::vector<std::string> goBinFolders(const HintPlace& place) {
  std::vector<std::string> folders;
  if (place.gobin != nullptr && *place.gobin != '\0') {
    folders.emplace_back(place.gobin);
  }
  if (place.gopath != nullptr) {
    PathEntries entries(place.gopath);
    std::string_view entry;
    while (entries.next(entry)) {
      if (entry != ".") {
        folders.push_back(std::string(entry) + "/bin");
      }
    }
  }
  if (place.home != nullptr && *place.home != '\0') {
    folders.push_back(std::string(place.home) + "/go/bin");
  }
  return folders;
}

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? "" : " and ";
    text += names[i];
  }
  return text;
}

// The first of Go's folders that holds `name`, or "" when none does.
std::string goFolderHolding(std::string_view name, const std::vector<std::string>& folders) {
  for (const std::string& dir : folders) {
    if (isExecutableFile(dir + "/" + std::string(name))) {
      return dir;
    }
  }
  return {};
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
    hint += dir;
    hint += ", which is not on PATH: export PATH=\"$PATH:";
    hint += dir;
    hint += "\"\n";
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
         debian + "; with Go, " + go + ", then export PATH=\"$PATH:$(go env GOPATH)/bin\"\n";
}

// For each plug-in not on PATH: where Go put it, or how to install it;
// for the one protoc named that is on PATH: that protoc could not run it.
std::string pluginHint(std::string_view named, const HintPlace& place) {
  std::string hint;
  Elsewhere elsewhere;
  std::vector<const Plugin*> missing;
  const std::vector<std::string> goBins = goBinFolders(place);
  for (const Plugin& p : kPlugins) {
    if (auto found = searchPath(p.name, place.path != nullptr ? place.path : "", place.folder)) {
      if (p.name == named) {
        hint +=
            std::string(p.name) + " is on PATH as " + *found + ", but protoc could not run it\n";
      }
    } else if (const std::string dir = goFolderHolding(p.name, goBins); !dir.empty()) {
      addElsewhere(elsewhere, dir, p.name);
    } else {
      missing.push_back(&p);
    }
  }
  return hint + notOnPathHint(elsewhere) + notInstalledHint(missing);
}

std::string importHint(std::string_view file, const HintPlace& place, bool aboveFolder) {
  if (file.starts_with(kWellKnown)) {
    return std::string(file) +
           " is one of the well-known types, which come with protoc's include files: on "
           "Debian, apt-get install libprotobuf-dev\n";
  }
  std::string hint = std::string(file) + " was not found: imports are looked up below " +
                     place.folder + ", never above it, and ${GOPATH} is not expanded";
  if (!aboveFolder) {
    hint += "; it was looked for as " + place.folder + "/" + std::string(file);
  }
  return hint + "\n";
}

std::string lineHint(std::string_view line, const HintPlace& place, bool& pluginsDone) {
  if (line.ends_with(kPluginNotRun)) {
    if (pluginsDone) {
      return {};
    }
    pluginsDone = true;
    return pluginHint(line.substr(0, line.size() - kPluginNotRun.size()), place);
  }
  if (line == kNoSchema) {
    return "there is no service.proto in " + place.folder +
           ": run drevik in the folder that holds it\n";
  }
  if (line.starts_with(kNoGoPackage)) {
    return "add option go_package = \"./;<package>\"; to service.proto to put the Go files in "
           "this folder, as package <package>\n";
  }
  if (line.ends_with(kNotFound)) {
    return importHint(line.substr(0, line.size() - kNotFound.size()), place, false);
  }
  if (line.ends_with(kAboveFolder)) {
    return importHint(line.substr(0, line.size() - kAboveFolder.size()), place, true);
  }
  return {};
}

}  // namespace

std::string protocHint(const Error& e, const HintPlace& place) {
  if (e.step == Error::Step::lookup) {
    return "protoc comes with the Protocol Buffers compiler: on Debian, apt-get install "
           "protobuf-compiler\n";
  }
  if (e.step != Error::Step::exit || e.signal != 0) {
    return {};
  }
  std::string hint;
  bool pluginsDone = false;
  for (const std::string_view line : linesOf(e.diagnostics)) {
    hint += lineHint(line, place, pluginsDone);
  }
  return hint;
}

}  // namespace drevik
