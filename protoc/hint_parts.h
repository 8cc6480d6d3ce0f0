// Internal to the hints: the parts each kind of failure's hint is made
// of, and the wording they share.
#ifndef DREVIK_PROTOC_HINT_PARTS_H
#define DREVIK_PROTOC_HINT_PARTS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/failure.h"
#include "protoc/hints.h"
#include "protoc/words.h"

namespace drevik::protoc {

// Each name from outside (a path, a PATH entry, a name from the schema or
// from protoc's words) goes into a hint as visible() shows it.

// "A", "A and B", "A, B and C", each shown visibly.
[[nodiscard]] std::string joinNames(const std::vector<std::string_view>& names);
// The line that puts `dir` on PATH, after what is there, `dir` shown
// visibly, as in the two below.
[[nodiscard]] std::string exportLine(std::string_view dir);
// The line that puts `dir` on PATH ahead of what is there, for a protoc
// that must win over one a distribution package brought.
[[nodiscard]] std::string exportAheadLine(std::string_view dir);
// The protoc that ran, by its path shown visibly; "protoc" where that is
// not known.
[[nodiscard]] std::string protocNamed(const HintPlace& place);
// `path` without its last component.
[[nodiscard]] std::string parentOf(const std::string& path);
// `path` with symbolic links resolved, or as it is when that fails.
[[nodiscard]] std::string realPathOf(const std::string& path);
// Where `name` is on protoc's PATH, made absolute; nothing when it is not.
[[nodiscard]] std::optional<std::string> onPath(std::string_view name, const HintPlace& place);
// The first of `folders` that holds an executable `name`, or "".
[[nodiscard]] std::string folderHolding(std::string_view name,
                                        const std::vector<std::string>& folders);

// Where the protoc that ran, `place.protoc`, is too old for a schema: the
// next protoc along PATH that is another program, the folders' order and
// the line that puts it first, as "; ..." to end a hint with; "" when
// there is none.
[[nodiscard]] std::string laterProtocOnPath(const HintPlace& place);
// How a newer plug-in `p` is had instead of the one at `found`, if any.
[[nodiscard]] std::string newerPlugin(const Plugin& p, const std::optional<std::string>& found);
// How newer releases of both plug-ins are had instead of those on PATH.
[[nodiscard]] std::string newerPlugins(const HintPlace& place);
// How a newer protoc is had: its release archive into $HOME/.local.
[[nodiscard]] std::string newerProtoc();
// How to read the releases at hand of protoc (`protoc`) and of the
// plug-ins `plugins` (indices into kPlugins), as "; ..." to follow a
// hint that names their first good releases.
[[nodiscard]] std::string versionsAtHand(bool protoc, const std::vector<std::size_t>& plugins);

// Up to `limit` bytes from the start of `path`, read only where it is a
// regular file, opened without blocking; "" when it is none or cannot be
// read. Where `enough` is given, reading stops as soon as it says that
// what has been read suffices.
[[nodiscard]] std::string fileHead(const std::string& path, std::size_t limit,
                                   bool (*enough)(std::string_view) = nullptr);
// Whether anything is at `path`.
[[nodiscard]] bool fileExists(const std::string& path);
// `path`, absolute, with "." and ".." taken out as a path's text.
[[nodiscard]] std::string normalPath(std::string_view path);
// The Go import path of the folder `dir` (absolute), from the module
// line of the nearest go.mod above it or in it; "" when there is none.
[[nodiscard]] std::string goImportPathOf(const std::string& dir);

// No protoc on PATH.
[[nodiscard]] std::string lookupHint(const HintPlace& place);
// protoc could not run the plug-in `named`.
[[nodiscard]] std::string pluginHint(std::string_view named, const HintPlace& place);
// `file` has no go_package option.
[[nodiscard]] std::string goPackageHint(std::string_view file);
// The import `file`, none of the well-known types, was not found, or
// reached above the folder.
[[nodiscard]] std::string importHint(std::string_view file, const HintPlace& place,
                                     bool aboveFolder);
// Two files that protoc-gen-go takes for one Go package give it two
// names; each `file` and its `name` as the plug-in wrote them.
struct NamedFile {
  std::string_view name;
  std::string_view file;
};
struct InconsistentNames {
  std::string_view plugin;
  std::string_view importPath;  // quoted, as the plug-in writes it
  NamedFile first;
  NamedFile second;
};
[[nodiscard]] std::optional<InconsistentNames> inconsistentNamesIn(std::string_view line);
[[nodiscard]] std::string inconsistentNamesHint(const InconsistentNames& names,
                                                const HintPlace& place);
// The plug-in that protoc names in `line` as having failed, if it names one.
[[nodiscard]] std::optional<std::string_view> failedPluginIn(std::string_view line);
// Why the plug-in `named` on PATH could not run, where its file says so.
[[nodiscard]] std::string cannotRunHint(std::string_view named, const HintPlace& place);
// The well-known types `files` were not found: one hint for them all.
[[nodiscard]] std::string wellKnownHint(const std::vector<std::string>& files,
                                        const HintPlace& place);

// Who cannot read editions: an index into kPlugins, or kProtoc.
inline constexpr std::size_t kProtoc = kPlugins.size();
// Who says, in `line`, that it cannot read service.proto's editions.
[[nodiscard]] std::optional<std::size_t> cannotReadEditions(std::string_view line,
                                                            const HintPlace& place);
[[nodiscard]] std::string editionsHint(std::size_t who, const HintPlace& place);

// Who says, in `line`, that it cannot read the proto3 optional fields of
// a file, and which file: `who` as for editions, or kUnknown for a
// plug-in of another name, given in `name`.
struct OptionalRefusal {
  std::size_t who;
  std::string_view file;
  std::string_view name;
};
inline constexpr std::size_t kUnknown = kProtoc + 1;
[[nodiscard]] std::optional<OptionalRefusal> cannotReadOptional(std::string_view line);
[[nodiscard]] std::string optionalHint(const OptionalRefusal& refusal, const HintPlace& place);

}  // namespace drevik::protoc

#endif  // DREVIK_PROTOC_HINT_PARTS_H
