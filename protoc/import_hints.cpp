#include <unistd.h>

#include "protoc/hint_parts.h"

namespace drevik {

namespace hints {

namespace {

using words::kWellKnown;

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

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

std::string wellKnownHint(const std::string& file, const HintPlace& place) {
  const std::string what =
      file + " is one of the well-known types, which come with protoc's include files";
  if (place.protoc.empty()) {
    return what + "\n";
  }
  const std::vector<std::string> folders = protocIncludeFolders(place.protoc);
  if (const std::string used = includeFolderUsed(folders); !used.empty()) {
    return file + " is not among the well-known types in " + used + ", the include folder of " +
           place.protoc + ": check its name\n";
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

}  // namespace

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

std::string goPackageHint(std::string_view file) {
  if (file == words::kSchema) {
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

}  // namespace hints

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

}  // namespace drevik
