#include <unistd.h>

#include "protoc/hint_parts.h"

namespace drevik::protoc {

namespace {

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

// "A is" or "A and B are".
std::string namesAre(const std::vector<std::string>& files) {
  const std::vector<std::string_view> names(files.begin(), files.end());
  return joinNames(names) + (files.size() == 1 ? " is" : " are");
}

// The release archive has include/google beside bin/; cp -r puts
// google/protobuf/... straight into a folder that exists, and makes the
// folder first where it does not.
std::string copyIncludes(const std::string& target) {
  const std::string cp = "cp -r include/google " + visible(target) + "/";
  return fileExists(target) ? cp : "mkdir -p " + visible(target) + " && " + cp;
}

}  // namespace

std::string wellKnownHint(const std::vector<std::string>& files, const HintPlace& place) {
  const std::string what = namesAre(files) + (files.size() == 1 ? " one of" : " among") +
                           " the well-known types, which come with protoc's include files";
  if (place.protoc.empty()) {
    return what + "\n";
  }
  const std::vector<std::string> folders = protocIncludeFolders(place.protoc);
  if (const std::string used = includeFolderUsed(folders); !used.empty()) {
    return namesAre(files) + " not among the well-known types in " + visible(used) +
           ", the include folder of " + protocNamed(place) + ": check " +
           (files.size() == 1 ? "its name" : "their names") + "\n";
  }
  std::string hint = what + ": " + protocNamed(place) + " looks for them in " +
                     folderList(folders) + ", and none has them: ";
  if (parentOf(place.protoc) == place.systemBin) {
    return hint + "on Debian, apt-get install libprotobuf-dev\n";
  }
  // The last folder protoc looks in is the include/ beside its bin/, as
  // in the release archive.
  const std::string target = folders.empty() ? parentOf(place.protoc) + "/include" : folders.back();
  return hint + "in the folder the same protoc release was unpacked into, " + copyIncludes(target) +
         "\n";
}

std::string importHint(std::string_view file, const HintPlace& place, bool aboveFolder) {
  std::string hint = visible(file) + " was not found: imports are looked up below " +
                     visible(place.folder) + ", never above it, and ${GOPATH} is not expanded";
  if (!aboveFolder) {
    hint += "; it was looked for as " + visible(place.folder) + "/" + visible(file);
  }
  return hint + "\n";
}

std::string goPackageHint(std::string_view file) {
  if (file == kSchema) {
    return "add option go_package = \"./;<package>\"; to service.proto to put the Go files in "
           "this folder, as package <package>\n";
  }
  const std::string name = visible(file);
  return name +
         " has no go_package option, which the Go plug-ins need in each file that service.proto "
         "imports: add option go_package = \"<import path>\"; to " +
         name +
         ", the Go import path of the package that holds its generated code; for a file you do "
         "not own, that code comes from its owner, and so does the option\n";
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

}  // namespace drevik::protoc
