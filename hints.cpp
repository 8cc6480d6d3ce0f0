#include "hints.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "path_search.h"

namespace drevik {

namespace {

// The words of protoc and its Go plug-ins that the hints match, each
// against a whole line of protoc's standard error. Checked against protoc
// 3.21 (Debian 12), 25.9 and 36.2, with protoc-gen-go 1.28.1 and
// protoc-gen-go-grpc 1.33 (Debian 12); each says which of them writes it.
//
// All three, for a plug-in missing from PATH:
//   protoc-gen-go: program not found or is not executable
constexpr std::string_view kPluginNotRun = ": program not found or is not executable";
// All three, run where there is no service.proto:
//   Could not make proto path relative: service.proto: No such file or directory
constexpr std::string_view kNoSchema =
    "Could not make proto path relative: service.proto: No such file or directory";
// protoc-gen-go 1.28.1, for service.proto or a file it imports:
//   protoc-gen-go: unable to determine Go import path for "service.proto"
constexpr std::string_view kNoGoPackage = "protoc-gen-go: unable to determine Go import path for \"";
// All three, for an import that is in no include folder:
//   google/protobuf/timestamp.proto: File not found.
constexpr std::string_view kNotFound = ": File not found.";
// All three, for an import that reaches above the folder:
//   ../types.proto: Backslashes, consecutive slashes, ".", or ".." are not allowed in the virtual
//   path
constexpr std::string_view kAboveFolder =
    ": Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in the virtual path";
// protoc 3.21, which knows no editions, at the schema's first statement:
//   service.proto:1:1: Expected top-level statement (e.g. "message").
constexpr std::string_view kNoTopLevel = ": Expected top-level statement (e.g. \"message\").";
// protoc 25.9, for which editions are experimental:
//   service.proto: This file uses editions, but --experimental_editions has not been enabled.
//   This syntax is experimental and should be avoided.
constexpr std::string_view kEditionsExperimental =
    "service.proto: This file uses editions, but --experimental_editions has not been enabled.";
// protoc 31.1 (and, by its source, 27.0 to 31.x) for edition 2024:
//   service.proto: is a file using edition 2024, which is later than the protoc maximum
//   supported edition 2023.
constexpr std::string_view kEditionTooNew = ", which is later than the protoc maximum supported";
// protoc-gen-go 1.28.1 and protoc-gen-go-grpc 1.33, run by a protoc that
// reads editions (36.2):
//   protoc-gen-go: invalid FileDescriptorProto "service.proto": proto: invalid syntax: "editions"
constexpr std::string_view kPluginInvalidFile = ": invalid FileDescriptorProto \"";
constexpr std::string_view kPluginNoEditions = ": proto: invalid syntax: \"editions\"";

// The well-known types, which come with protoc's include files.
constexpr std::string_view kWellKnown = "google/protobuf/";
constexpr std::string_view kSchema = "service.proto";

struct Plugin {
  std::string_view name;
  std::string_view goInstall;
};

constexpr std::array<Plugin, 2> kPlugins = {{
    {"protoc-gen-go", "go install google.golang.org/protobuf/cmd/protoc-gen-go@latest"},
    {"protoc-gen-go-grpc", "go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest"},
}};

// The first releases that read each edition without an experimental
// flag. 2023: protoc 27.0 ("Officially release Editions in 27.0"),
// protoc-gen-go v1.34.0 ("Protobuf editions are fully supported"),
// protoc-gen-go-grpc v1.5.0 ("enable edition 2023 support"). 2024: protoc
// 32.0, protoc-gen-go v1.36.9 ("declare support for edition 2024"),
// protoc-gen-go-grpc v1.6.0 ("Update supported edition to 2024").
struct EditionReaders {
  std::string_view edition;
  std::string_view protoc;
  std::array<std::string_view, 2> plugins;  // as kPlugins
};

constexpr std::array<EditionReaders, 2> kEditionReaders = {{
    {"2023", "27.0", {"v1.34.0", "v1.5.0"}},
    {"2024", "32.0", {"v1.36.9", "v1.6.0"}},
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

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// `path` as a user reads it: absolute, a relative one taken from `folder`.
std::string absoluteIn(const std::string& folder, const std::string& path) {
  return path.empty() || path.front() == '/' ? path : folder + "/" + path;
}

// The line that puts `dir` on PATH.
std::string exportLine(std::string_view dir) {
  return "export PATH=\"$PATH:" + std::string(dir) + "\"";
}

// --- protoc itself not on PATH

std::string lookupHint(const HintPlace& place) {
  for (const std::string& dir : place.protocFolders) {
    if (isExecutableFile(dir + "/protoc")) {
      return "protoc is in " + dir + ", which is not on PATH: " + exportLine(dir) + "\n";
    }
  }
  return "protoc comes with the Protocol Buffers compiler: on Debian, apt-get install "
         "protobuf-compiler\n"
         "or unpack protoc's release archive (https://github.com/protocolbuffers/protobuf/"
         "releases) into $HOME/.local, which puts bin/protoc beside include/, then " +
         exportLine("$HOME/.local/bin") + "\n";
}

// --- the plug-ins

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
    std::string_view entry;
    while (entries.next(entry)) {
      if (entry.front() == '/') {
        folders.push_back(std::string(entry) + "/bin");
      }
    }
  }
  if (place.home != nullptr && *place.home != '\0') {
    folders.push_back(std::string(place.home) + "/go/bin");
  }
  return folders;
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

// Where a plug-in is on PATH, made absolute; nothing when it is not.
std::optional<std::string> onPath(std::string_view name, const HintPlace& place) {
  auto found = searchPath(name, place.path != nullptr ? place.path : "", place.folder);
  if (found) {
    *found = absoluteIn(place.folder, *found);
  }
  return found;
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
    hint += dir + ", which is not on PATH: " + exportLine(dir) + "\n";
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
        hint += std::string(p.name) + " is on PATH as " + *found + ", but protoc could not run it\n";
      }
    } else if (const std::string dir = goFolderHolding(p.name, goBins); !dir.empty()) {
      addElsewhere(elsewhere, dir, p.name);
    } else {
      missing.push_back(&p);
    }
  }
  return hint + notOnPathHint(elsewhere) + notInstalledHint(missing);
}

// --- go_package

std::string goPackageHint(std::string_view file) {
  if (file == kSchema) {
    return "add option go_package = \"./;<package>\"; to service.proto to put the Go files in "
           "this folder, as package <package>\n";
  }
  const std::string name(file);
  return name +
         " has no go_package option, which protoc-gen-go needs in each file that service.proto "
         "imports: add option go_package = \"<import path>\"; to " +
         name +
         ", the Go import path of the package that holds its generated code; for a file you do "
         "not own, that code comes from its owner, and so does the option\n";
}

// --- imports

// "A, B and C".
std::string folderList(const std::vector<std::string>& folders) {
  std::vector<std::string_view> names(folders.begin(), folders.end());
  return joinNames(names);
}

// The one of `folders` protoc takes for its include files, or "".
std::string includeFolderUsed(const std::vector<std::string>& folders) {
  for (const std::string& dir : folders) {
    if (fileExists(dir + "/google/protobuf/descriptor.proto")) {
      return dir;
    }
  }
  return {};
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string wellKnownHint(const std::string& file, const HintPlace& place) {
  const std::string what =
      file + " is one of the well-known types, which come with protoc's include files";
  if (place.protoc.empty()) {
    return what + "\n";
  }
  const std::vector<std::string> folders = protocIncludeFolders(place.protoc);
  if (const std::string used = includeFolderUsed(folders); !used.empty()) {
    return file + " is not among the well-known types in " + used +
           ", the include folder of " + place.protoc + ": check its name\n";
  }
  std::string hint = what + ": " + place.protoc + " looks for them in " + folderList(folders) +
                     ", and none has them: ";
  if (parentOf(place.protoc) == place.systemBin) {
    return hint + "on Debian, apt-get install libprotobuf-dev\n";
  }
  // The release archive has bin/protoc beside include/, the last folder
  // protoc looks in.
  const std::string target = folders.empty() ? parentOf(place.protoc) + "/include" : folders.back();
  return hint + "copy the include/ folder of the same protoc release to " + target + "\n";
}

std::string importHint(std::string_view file, const HintPlace& place, bool aboveFolder) {
  if (file.starts_with(kWellKnown)) {
    return wellKnownHint(std::string(file), place);
  }
  std::string hint = std::string(file) + " was not found: imports are looked up below " +
                     place.folder + ", never above it, and ${GOPATH} is not expanded";
  if (!aboveFolder) {
    hint += "; it was looked for as " + place.folder + "/" + std::string(file);
  }
  return hint + "\n";
}

// --- editions

// Up to this much of service.proto is read for its first statement; a
// licence comment before it is seldom longer.
constexpr std::size_t kSchemaHead = 65536;

std::string schemaHead(const std::string& folder) {
  const int fd = ::open((folder + "/" + std::string(kSchema)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string text(kSchemaHead, '\0');
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// `text` after any white space and comments at its start.
std::string_view skipBlank(std::string_view text) {
  for (;;) {
    const std::size_t from = text.find_first_not_of(" \t\r\n\f\v");
    text.remove_prefix(from == std::string_view::npos ? text.size() : from);
    if (text.starts_with("//")) {
      const std::size_t nl = text.find('\n');
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl);
    } else if (text.starts_with("/*")) {
      const std::size_t end = text.find("*/", 2);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    } else {
      return text;
    }
  }
}

bool take(std::string_view& text, std::string_view word) {
  text = skipBlank(text);
  if (!text.starts_with(word)) {
    return false;
  }
  text.remove_prefix(word.size());
  return true;
}

}  // namespace

std::optional<std::string> declaredEdition(std::string_view schema) {
  std::string_view text = schema;
  if (!take(text, "edition") || !take(text, "=")) {
    return std::nullopt;
  }
  text = skipBlank(text);
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) {
    return std::nullopt;
  }
  const std::size_t end = text.find(text.front(), 1);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text.substr(1, end - 1));
}

namespace {

const EditionReaders* readersOf(std::string_view edition) {
  for (const EditionReaders& r : kEditionReaders) {
    if (r.edition == edition) {
      return &r;
    }
  }
  return nullptr;
}

std::string editionName(const std::optional<std::string>& edition) {
  return edition ? "edition " + *edition : "editions syntax";
}

std::string protocTooOld(const EditionReaders* readers, const HintPlace& place) {
  std::string hint = (place.protoc.empty() ? std::string("protoc") : place.protoc) +
                     " is too old for it: ";
  if (readers == nullptr) {
    return hint + "use a newer protoc, or syntax = \"proto3\"\n";
  }
  return hint + "protoc reads edition " + std::string(readers->edition) + " from release " +
         std::string(readers->protoc) + " on, " + std::string(kPlugins[0].name) + " from " +
         std::string(readers->plugins[0]) + " and " + std::string(kPlugins[1].name) + " from " +
         std::string(readers->plugins[1]) + "; use newer ones, or syntax = \"proto3\"\n";
}

std::string pluginTooOld(std::size_t which, const EditionReaders* readers,
                         const HintPlace& place) {
  const Plugin& p = kPlugins[which];
  const std::optional<std::string> found = onPath(p.name, place);
  std::string hint = (found ? *found : std::string(p.name)) + " is too old for it: ";
  if (readers != nullptr) {
    hint += std::string(p.name) + " reads it from " + std::string(readers->plugins[which]) +
            " on: ";
  }
  hint += std::string(p.goInstall);
  if (found) {
    hint += ", with $(go env GOPATH)/bin before " + parentOf(*found) + " on PATH";
  }
  return hint + "; or syntax = \"proto3\"\n";
}

// `plugin` is an index into kPlugins, or kPlugins.size() for protoc.
std::string editionsHint(std::size_t plugin, const HintPlace& place) {
  const std::optional<std::string> edition = declaredEdition(schemaHead(place.folder));
  const EditionReaders* readers = edition ? readersOf(*edition) : nullptr;
  const std::string hint = "service.proto is written in " + editionName(edition) + ": ";
  return hint + (plugin < kPlugins.size() ? pluginTooOld(plugin, readers, place)
                                          : protocTooOld(readers, place));
}

// protoc 3.21 reports an edition statement as a plain syntax error; only
// the schema itself tells that one from any other.
bool firstStatementUnread(std::string_view line, const HintPlace& place) {
  return line.starts_with(kSchema) && line.substr(kSchema.size()).starts_with(':') &&
         line.ends_with(kNoTopLevel) && declaredEdition(schemaHead(place.folder)).has_value();
}

// Each kind of hint is given once, however many lines call for it.
struct Given {
  bool plugins = false;
  bool editions = false;
};

constexpr std::size_t kProtoc = kPlugins.size();

// The program whose line says it cannot read editions: an index into
// kPlugins, kProtoc, or nothing.
std::optional<std::size_t> cannotReadEditions(std::string_view line, const HintPlace& place) {
  if (line.starts_with(kEditionsExperimental) || firstStatementUnread(line, place) ||
      (line.starts_with("service.proto: is a file using edition ") &&
       line.find(kEditionTooNew) != std::string_view::npos)) {
    return kProtoc;
  }
  for (std::size_t i = 0; i < kPlugins.size(); ++i) {
    if (line.starts_with(std::string(kPlugins[i].name) + std::string(kPluginInvalidFile)) &&
        line.ends_with(kPluginNoEditions)) {
      return i;
    }
  }
  return std::nullopt;
}

std::string editionsLineHint(std::string_view line, const HintPlace& place, Given& given) {
  if (given.editions) {
    return {};
  }
  const std::optional<std::size_t> who = cannotReadEditions(line, place);
  if (!who) {
    return {};
  }
  given.editions = true;
  return editionsHint(*who, place);
}

std::string lineHint(std::string_view line, const HintPlace& place, Given& given) {
  if (line.ends_with(kPluginNotRun)) {
    if (given.plugins) {
      return {};
    }
    given.plugins = true;
    return pluginHint(line.substr(0, line.size() - kPluginNotRun.size()), place);
  }
  if (line == kNoSchema) {
    return "there is no service.proto in " + place.folder +
           ": run drevik in the folder that holds it\n";
  }
  if (line.starts_with(kNoGoPackage) && line.ends_with("\"")) {
    return goPackageHint(line.substr(kNoGoPackage.size(), line.size() - kNoGoPackage.size() - 1));
  }
  if (line.ends_with(kNotFound)) {
    return importHint(line.substr(0, line.size() - kNotFound.size()), place, false);
  }
  if (line.ends_with(kAboveFolder)) {
    return importHint(line.substr(0, line.size() - kAboveFolder.size()), place, true);
  }
  return editionsLineHint(line, place, given);
}

}  // namespace

std::vector<std::string> defaultProtocFolders(const char* home) {
  std::vector<std::string> folders;
  if (home != nullptr && *home == '/') {
    folders.push_back(std::string(home) + "/.local/bin");
    folders.push_back(std::string(home) + "/bin");
  }
  folders.emplace_back("/usr/local/bin");
  return folders;
}

// As protoc's own search: none at all for a protoc in "/", and no
// "../include" for one in a folder just below it.
std::vector<std::string> protocIncludeFolders(const std::string& protoc) {
  const std::size_t slash = protoc.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return {};
  }
  const std::string dir = protoc.substr(0, slash);
  std::vector<std::string> folders = {dir, dir + "/include"};
  if (const std::size_t up = dir.rfind('/'); up != std::string::npos && up != 0) {
    folders.push_back(dir.substr(0, up) + "/include");
  }
  return folders;
}

std::string protocHint(const Error& e, const HintPlace& place) {
  if (e.step == Error::Step::lookup) {
    return lookupHint(place);
  }
  if (e.step != Error::Step::exit || e.signal != 0) {
    return {};
  }
  std::string hint;
  Given given;
  for (const std::string_view line : linesOf(e.diagnostics)) {
    hint += lineHint(line, place, given);
  }
  return hint;
}

}  // namespace drevik
