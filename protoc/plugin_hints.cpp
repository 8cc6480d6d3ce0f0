#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "process/path_search.h"
#include "process/shebang.h"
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

// The first `name` along PATH that is a file with no execute bit: execvp
// passes over it, and protoc then says the plug-in is not found.
std::optional<std::string> notExecutableOnPath(std::string_view name, const HintPlace& place) {
  PathEntries entries(place.path != nullptr ? place.path : "");
  while (const std::optional<std::string_view> entry = entries.next()) {
    std::string candidate =
        joinPath(entry->front() == '/' ? std::string(*entry) : joinPath(place.folder, *entry), name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// What keeps the script `path` from running, from the interpreter its
// "#!" line names and that one's argument, if any. A line that ends in
// a carriage return names an interpreter with one at its end.
std::string scriptReason(const std::string& path, std::string_view head, const HintPlace& place) {
  const auto [named, argument] = shebangIn(head);
  const std::string interpreter(named);
  if (interpreter.empty()) {
    return {};
  }
  if (interpreter.back() == '\r') {
    return "its first line ends in a carriage return, which the kernel takes for part of its "
           "interpreter's name: sed -i 's/\\r$//' " +
           visible(path);
  }
  if (!fileExists(interpreter)) {
    return "its interpreter " + visible(interpreter) + " is missing";
  }
  if (!isExecutableFile(interpreter)) {
    return "its interpreter " + visible(interpreter) + " is not executable";
  }
  if (interpreter.ends_with("/env") && !argument.empty() && argument.front() != '-' &&
      argument.find('/') == std::string_view::npos && !onPath(argument, place)) {
    return "its interpreter " + visible(argument) + ", which " + visible(interpreter) +
           " looks for on PATH, is not on PATH";
  }
  return {};
}

std::string machineName(std::uint16_t machine) {
  switch (machine) {
    case EM_AARCH64:
      return "arm64";
    case EM_ARM:
      return "32-bit arm";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390x";
    default:
      return "ELF machine " + std::to_string(machine);
  }
}

// The dynamic loader a 64-bit ELF file names, where the head holds it.
std::string loaderOf(std::string_view head) {
  Elf64_Ehdr header{};
  std::memcpy(&header, head.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const std::size_t at = header.e_phoff + (i * header.e_phentsize);
    Elf64_Phdr program{};
    if (header.e_phentsize < sizeof program || at > head.size() || head.size() - at < sizeof program) {
      return {};
    }
    std::memcpy(&program, head.data() + at, sizeof program);
    if (program.p_type == PT_INTERP) {
      if (program.p_offset > head.size() || head.size() - program.p_offset < program.p_filesz) {
        return {};
      }
      const std::string_view loader = head.substr(program.p_offset, program.p_filesz);
      return std::string(loader.substr(0, loader.find('\0')));
    }
  }
  return {};
}

// Little-endian x86-64 runs here, and i386 too where the kernel allows
// it; an ELF file for any other machine makes execve fail with ENOEXEC,
// and execvp then hands it to /bin/sh, which cannot read it.
std::string elfReason(std::string_view head) {
  const bool wide = head[EI_CLASS] == ELFCLASS64;
  const bool little = head[EI_DATA] == ELFDATA2LSB;
  std::uint16_t machine = 0;
  std::memcpy(&machine, head.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  if (little && ((wide && machine == EM_X86_64) || (!wide && machine == EM_386))) {
    if (!wide || head.size() < sizeof(Elf64_Ehdr)) {
      return {};
    }
    const std::string loader = loaderOf(head);
    return loader.empty() || fileExists(loader)
               ? std::string()
               : "its dynamic loader " + visible(loader) +
                     " is missing: it was built for another system";
  }
  return "it is not a program for this machine: it was built for " +
         (little ? machineName(machine) : std::string("a big-endian machine")) +
         ", and this one is x86-64";
}

// Why the program at `path` cannot run, as far as its file tells; ""
// when it does not. A file's first page holds its "#!" line, or its ELF
// header, program headers and loader's name.
std::string whyNotRun(const std::string& path, const HintPlace& place) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return "it is not executable: chmod +x " + visible(path);
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return "this user may not run it: see ls -l " + visible(path) +
           ", and whether its file system is mounted noexec";
  }
  constexpr std::size_t kFirstPage = 4096;
  const std::string head = fileHead(path, kFirstPage);
  if (head.starts_with("#!")) {
    return scriptReason(path, head, place);
  }
  if (head.size() >= EI_NIDENT + 4 && head.starts_with(ELFMAG)) {
    return elfReason(head);
  }
  return {};
}

}  // namespace

std::optional<std::string_view> failedPluginIn(std::string_view line) {
  const std::size_t out = line.find(kOutputFlagEnd);
  if (!line.starts_with("--") || out == std::string_view::npos || !line.ends_with(".")) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(out + kOutputFlagEnd.size());
  const std::size_t failed = rest.find(kPluginFailed);
  if (failed == std::string_view::npos || failed == 0) {
    return std::nullopt;
  }
  return rest.substr(0, failed);
}

std::string cannotRunHint(std::string_view named, const HintPlace& place) {
  for (const Plugin& p : kPlugins) {
    if (p.name != named) {
      continue;
    }
    const std::optional<std::string> found = onPath(p.name, place);
    if (!found) {
      return {};
    }
    const std::string why = whyNotRun(*found, place);
    return why.empty() ? std::string()
                       : std::string(p.name) + " is on PATH as " + visible(*found) + ", but " + why +
                             "\n";
  }
  return {};
}

// For each plug-in not on PATH: where Go put it, or how to install it, or
// that it is there without an execute bit; for the one protoc named that
// is on PATH: why protoc could not run it, where its file tells.
std::string pluginHint(std::string_view named, const HintPlace& place) {
  std::string hint;
  Elsewhere elsewhere;
  std::vector<const Plugin*> missing;
  const std::vector<std::string> goBins = goBinFolders(place);
  for (const Plugin& p : kPlugins) {
    if (auto found = onPath(p.name, place)) {
      if (p.name == named) {
        const std::string why = whyNotRun(*found, place);
        hint += std::string(p.name) + " is on PATH as " + visible(*found) + ", but " +
                (why.empty() ? std::string("protoc could not run it") : why) + "\n";
      }
    } else if (const std::optional<std::string> file = notExecutableOnPath(p.name, place)) {
      hint += std::string(p.name) + " is on PATH as " + visible(*file) +
              ", but it is not executable: chmod +x " + visible(*file) + "\n";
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
