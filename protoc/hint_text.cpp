/*
 * Builds the wording that the hints share and looks up the facts they quote: where a program lies
 * on PATH, what the head of a file says, which Go import path a folder has. Lookups start from the
 * HintPlace passed in and keep no state between calls; relative PATH entries are counted from its
 * folder. A lookup that finds nothing gives an empty string or optional, which callers test to
 * leave out or reword part of a hint. Names found outside go through visible() as they enter the
 * text, not before, so that paths stay usable for further lookups.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "process/descriptor.h"
#include "process/path_search.h"
#include "protoc/hint_parts.h"

namespace drevik::protoc {

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += i + 1 == names.size() ? " and " : ", ";
    }
    text += visible(names[i]);
  }
  return text;
}

std::string exportLine(std::string_view dir) {
  return "export PATH=\"$PATH:" + visible(dir) + "\"";
}

std::string exportAheadLine(std::string_view dir) {
  return "export PATH=\"" + visible(dir) + ":$PATH\"";
}

std::string protocNamed(const HintPlace& place) {
  return place.protoc.empty() ? std::string("protoc") : visible(place.protoc);
}

// "/usr/bin" gives "/usr" and "/usr" gives "", which stands for the root when "/name" is appended.
// A path without a slash comes back whole, as rfind's npos then takes the full length.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::optional<std::string> onPath(std::string_view name, const HintPlace& place) {
  std::optional<std::string> found =
      searchPath(name, place.path != nullptr ? place.path : "", place.folder);
  // A relative result would mean something else in drevik's own working directory, so it is tied
  // to the folder here.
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
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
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
    // place.protoc is already a resolved path, so the candidate must be resolved too before the
    // two are compared. With PATH "/usr/bin:/opt/pb/bin" and /usr/bin/protoc as the one that ran,
    // `first` becomes /usr/bin, and a separate program in /opt/pb/bin then ends the search.
    // Another protoc met while `first` is still empty is passed over.
    if (realPathOf(candidate) == place.protoc) {
      first = first.empty() ? dir : first;
    } else if (!first.empty()) {
      std::string note = "; PATH has another protoc after it, " + visible(candidate);
      note += " (";
      note += visible(first) + " comes ahead of ";
      note += visible(dir) + "): if that one is newer, ";
      return note + exportAheadLine(dir) + " runs it";
    }
  }
  return {};
}

std::string newerPlugin(const Plugin& p, const std::optional<std::string>& found) {
  std::string how(p.goInstall);
  if (found) {
    // The old plug-in's folder is named because a new one installed behind it on PATH would not be
    // the one found.
    how += ", with $(go env GOPATH)/bin before " + visible(parentOf(*found)) + " on PATH";
  }
  return how;
}

std::string newerPlugins(const HintPlace& place) {
  std::string how;
  std::vector<std::string> dirs;
  for (const Plugin& p : kPlugins) {
    how += (how.empty() ? "" : " and ") + std::string(p.goInstall);
    if (const std::optional<std::string> found = onPath(p.name, place)) {
      // Both plug-ins often share a folder, which is then named once.
      if (std::find(dirs.begin(), dirs.end(), parentOf(*found)) == dirs.end()) {
        dirs.push_back(parentOf(*found));
      }
    }
  }
  if (!dirs.empty()) {
    const std::vector<std::string_view> names(dirs.begin(), dirs.end());
    how += ", with $(go env GOPATH)/bin before " + joinNames(names) + " on PATH";
  }
  return how;
}

std::string newerProtoc() {
  return "unpack a newer release's archive (https://github.com/protocolbuffers/protobuf/releases) "
         "into $HOME/.local, then " +
         exportAheadLine("$HOME/.local/bin");
}

// Debian numbers its protoc-gen-go-grpc package by the gRPC-Go release
// it is built from: 1.33.3 holds the plug-in 1.0, and 1.64.0 holds 1.3.0.
std::string versionsAtHand(bool protoc, const std::vector<std::size_t>& plugins) {
  std::vector<std::string> commands;
  if (protoc) {
    commands.emplace_back("protoc --version");
  }
  bool grpc = false;
  for (const std::size_t i : plugins) {
    commands.push_back(std::string(kPlugins[i].name) + " --version");
    // Index 1 must stay protoc-gen-go-grpc in kPlugins, or the Debian note goes with the wrong
    // plug-in.
    grpc = grpc || i == 1;
  }
  // These views point into `commands`, so they are taken only after its last element is added.
  const std::vector<std::string_view> names(commands.begin(), commands.end());
  std::string note = "; " + joinNames(names) + (names.size() == 1 ? " prints" : " print") +
                     " the release at hand";
  if (grpc) {
    note +=
        " (Debian's protoc-gen-go-grpc package carries the version of gRPC-Go, not of the "
        "plug-in: Debian 12's 1.33.3 holds protoc-gen-go-grpc 1.0, Debian 13's 1.64.0 holds "
        "1.3.0)";
  }
  return note;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A FIFO would hold the hint, and the call with it, until a writer came,
// and a device is not opened at all; the file is checked again once open,
// as it may have been replaced meanwhile.
std::string fileHead(const std::string& path, std::size_t limit,
                     bool (*enough)(std::string_view)) {
  constexpr std::size_t kPiece = 4096;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  const Descriptor fd(
      liftAboveStandardStreams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  std::string text;
  // `enough` is asked before each read, first with empty text, and sees all that has been read so
  // far, not just the last piece.
  while (text.size() < limit && (enough == nullptr || !enough(text))) {
    const std::size_t at = text.size();
    text.resize(std::min(limit, at + kPiece));
    const ssize_t n = ::read(fd.get(), text.data() + at, text.size() - at);
    // The text was grown by up to a piece for read to fill, and is cut back to what arrived. End
    // of file and an error both end the loop, so an error midway still returns the earlier pieces.
    text.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) {
      break;
    }
  }
  return text;
}

// "/a/./b/../c" gives "/a/c", and a ".." at the root is dropped. The result starts with "/"
// whatever the input, so a relative path must be joined to its folder first.
std::string normalPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  std::string out;
  for (const std::string_view part : parts) {
    out += "/";
    out += part;
  }
  return out.empty() ? "/" : out;
}

namespace {

// The module path that go.mod's text declares, or "".
std::string modulePathIn(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const std::size_t from = line.find_first_not_of(" \t");
    line.remove_prefix(from == std::string_view::npos ? line.size() : from);
    // The length test comes before line[6] is read, and the blank required there keeps out words
    // such as "modules".
    if (!line.starts_with("module") || line.size() < 8 || (line[6] != ' ' && line[6] != '\t')) {
      continue;
    }
    line.remove_prefix(6);
    // min turns npos, for a line with only blanks left, into the line's length; remove_prefix must
    // not go past the end.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // The path ends at the first blank or comment, so "example.com/app // note" gives
    // "example.com/app".
    line = line.substr(0, std::min(line.find_first_of(" \t\r"), line.find("//")));
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  return {};
}

}  // namespace

// For "/src/app/api" with "module example.com/app" in /src/app/go.mod, the rest of `dir` after
// `up`, "/api", is appended to give "example.com/app/api". A go.mod in which no module path is
// found does not stop the climb.
std::string goImportPathOf(const std::string& dir) {
  // A go.mod is seldom long; its module line comes first.
  constexpr std::size_t kGoModHead = 4096;
  for (std::string up = dir;; up = parentOf(up)) {
    const std::string module = modulePathIn(fileHead(up + "/go.mod", kGoModHead));
    if (!module.empty()) {
      return dir.size() == up.size() ? module : module + dir.substr(up.size());
    }
    // parentOf("") is "" again, so without this test the loop would not end at the root.
    if (up.empty() || up == "/") {
      return {};
    }
  }
}

// laterProtocOnPath compares resolved paths with this result, so it must be the real path and not
// the one found on PATH.
std::string protocThatRan(const HintPlace& place) {
  const std::optional<std::string> found = onPath("protoc", place);
  return found ? realPathOf(*found) : std::string();
}

}  // namespace drevik::protoc
