#include <sys/stat.h>
#include <unistd.h>

#include "protoc/hint_parts.h"

namespace drevik::protoc {

namespace {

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

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `dir` "/" `name`, where "" stands for the root.
std::string below(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Where the import `file` that protoc did not find is: in a folder above
// the folder, as protoc would have found it from there, or, for one with
// "..", where that leads. "" when it is in neither.
std::string foundOutside(std::string_view file, const HintPlace& place, bool aboveFolder) {
  const std::string folder = normalPath(place.folder);
  if (file.empty() || file.front() == '/' || folder == "/") {
    return {};
  }
  if (aboveFolder) {
    const std::string target = normalPath(below(folder, file));
    return isFile(target) && !target.starts_with(folder + "/") ? target : std::string();
  }
  for (std::string up = parentOf(folder);; up = parentOf(up)) {
    if (std::string candidate = below(up, file); isFile(candidate)) {
      return candidate;
    }
    if (up.empty()) {
      break;
    }
  }
  return {};
}

// The folder that holds both `a` and `b`, absolute paths; "" for the root.
std::string commonFolder(const std::string& a, const std::string& b) {
  std::size_t common = 0;
  for (std::size_t i = 1; i <= a.size() && i <= b.size(); ++i) {
    const bool endA = i == a.size() || a[i] == '/';
    const bool endB = i == b.size() || b[i] == '/';
    if (a.compare(0, i, b, 0, i) != 0) {
      break;
    }
    if (endA && endB) {
      common = i;
    }
  }
  return a.substr(0, common);
}

// The command that makes the Go code of `file` below the folder it runs
// in, beside the file.
std::string protocItself(std::string_view file) {
  return "protoc -I . --go_out=. --go_opt=paths=source_relative --go-grpc_out=. "
         "--go-grpc_opt=paths=source_relative " +
         std::string(file);
}

std::string goImportPathOr(const std::string& dir) {
  const std::string path = goImportPathOf(dir);
  return path.empty() ? std::string("<its Go import path>") : path;
}

// The import `file`, as written, is `found`, outside what protoc sees of
// the folder (or below it, with a go_package that names the folder's
// own package): the layouts that work, with the command line fixed.
std::string otherSchemaHint(std::string_view file, const std::string& found,
                            const HintPlace& place) {
  const bool schema = found.ends_with("/" + std::string(kSchema));
  std::string hint = visible(file) + " is " + visible(found) + ", " +
                     (schema ? "the schema of another folder" : "a file of another folder") +
                     ": drevik compiles each folder's service.proto with only that folder on "
                     "protoc's import path, and writes Go code for that file alone, so one drevik "
                     "package cannot import another's schema\n";
  hint +=
      "what works: the messages and services both use in one service.proto, whose Go package "
      "the other Go package imports; or the messages this one needs copied into this "
      "service.proto";
  if (schema) {
    hint +=
        ", in Go programs that link only one of the two packages (each registers its schema as "
        "service.proto, and protobuf-go stops a program that registers one file twice)";
  }
  // Made from the folder that holds both, the file's code is registered
  // by its path from there, which no drevik package's is.
  const std::string folder = normalPath(place.folder);
  const std::string top = commonFolder(folder, parentOf(found));
  const std::string fromTop = found.substr(top.size() + 1);
  hint += "\nor give " + visible(found) + " option go_package = \"" +
          visible(goImportPathOr(parentOf(found))) +
          "\"; and make its Go code with protoc itself instead of drevik, in " +
          (top.empty() ? std::string("/") : visible(top)) + ": " + visible(protocItself(fromTop));
  if (top != folder) {
    const std::string first = fromTop.substr(0, fromTop.find('/'));
    std::string up;
    for (std::size_t i = top.size(); i < folder.size(); ++i) {
      up += folder[i] == '/' ? "../" : "";
    }
    hint += "; then import it as \"" + visible(fromTop) +
            "\", with its folder linked in here: ln -s " + up + visible(first) + " " +
            visible(below(folder, first));
  }
  return hint + "\n";
}

}  // namespace

std::optional<InconsistentNames> inconsistentNamesIn(std::string_view line) {
  for (const Plugin& p : kPlugins) {
    if (!line.starts_with(p.name) || !line.substr(p.name.size()).starts_with(kGoPackageLead)) {
      continue;
    }
    std::string_view rest = line.substr(p.name.size() + kGoPackageLead.size());
    const std::size_t words = rest.find(kInconsistentNames);
    if (words == std::string_view::npos || !rest.ends_with(")")) {
      return std::nullopt;
    }
    const std::string_view importPath = rest.substr(0, words);
    rest.remove_prefix(words + kInconsistentNames.size());
    // "a (fa) and b (fb)": Go package names hold no space.
    constexpr std::string_view kAnd = ") and ";
    const std::size_t open1 = rest.find(" (");
    const std::size_t and1 = rest.find(kAnd, open1);
    if (open1 == std::string_view::npos || and1 == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view second = rest.substr(and1 + kAnd.size());
    const std::size_t open2 = second.find(" (");
    if (open2 == std::string_view::npos || open2 == 0 || open1 == 0) {
      return std::nullopt;
    }
    return InconsistentNames{p.name, importPath,
                             {rest.substr(0, open1), rest.substr(open1 + 2, and1 - open1 - 2)},
                             {second.substr(0, open2),
                              second.substr(open2 + 2, second.size() - open2 - 3)}};
  }
  return std::nullopt;
}

// The file that is not service.proto is the one to change: drevik
// makes code for service.proto alone.
std::string inconsistentNamesHint(const InconsistentNames& names, const HintPlace& place) {
  const bool firstIsSchema = names.first.file == kSchema;
  const NamedFile& other = firstIsSchema ? names.second : names.first;
  const NamedFile& mine = firstIsSchema ? names.first : names.second;
  const std::string folder = normalPath(place.folder);
  const std::string found = below(folder, other.file);
  if (found.ends_with("/" + std::string(kSchema))) {
    return otherSchemaHint(other.file, found, place);
  }
  std::string hint = std::string(names.plugin) + " takes " + std::string(other.file) + " and " +
                     std::string(mine.file) + " for one Go package, " +
                     std::string(names.importPath) + ", which " + std::string(other.file) +
                     " names " + std::string(other.name) + " and " + std::string(mine.file) +
                     " names " + std::string(mine.name) + ": give " + std::string(other.file);
  // A file beside service.proto is in the folder's own Go package.
  if (other.file.find('/') == std::string_view::npos) {
    std::string_view path = names.importPath;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
      path = path.substr(1, path.size() - 2);
    }
    hint += " the same name, option go_package = \"" + std::string(path) + ";" +
            std::string(mine.name) + "\";";
  } else {
    hint += " the go_package of its own Go package, option go_package = \"" +
            goImportPathOr(parentOf(found)) + "\";";
  }
  return hint + ", and make its Go code with protoc itself, as drevik makes code for service.proto "
                "alone: in " + folder + ", " + protocItself(other.file) + "\n";
}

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
  if (const std::string found = foundOutside(file, place, aboveFolder); !found.empty()) {
    return otherSchemaHint(file, found, place);
  }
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
