#include "protoc/hints.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "protoc/hint_parts.h"
#include "protoc/words.h"

namespace drevik::protoc {

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// The file a Go plug-in names in `line` as having no go_package, or "".
std::string_view noGoPackageIn(std::string_view line) {
  for (const Plugin& p : kPlugins) {
    if (line.starts_with(p.name) && line.substr(p.name.size()).starts_with(kNoGoPackage) &&
        line.ends_with("\"")) {
      const std::size_t from = p.name.size() + kNoGoPackage.size();
      return line.substr(from, line.size() - from - 1);
    }
  }
  return {};
}

// The interpreter that a failed start's description names as missing, as
// visible() shows it, or "".
std::string_view missingInterpreter(const Error& e) {
  const std::string_view said = e.description;
  const std::size_t at = said.rfind(kItsInterpreter);
  const std::size_t end = said.rfind(": ");
  if (e.errnum != ENOENT || at == std::string_view::npos || end == std::string_view::npos ||
      end < at + kItsInterpreter.size()) {
    return {};
  }
  return said.substr(at + kItsInterpreter.size(), end - at - kItsInterpreter.size());
}

// A script saved with Windows line endings names an interpreter whose
// name ends in a carriage return, which no file has.
std::string startHint(const Error& e, const HintPlace& place) {
  if (!missingInterpreter(e).ends_with("\\r")) {
    return {};
  }
  const std::string script = protocNamed(place);
  return script +
         " has Windows line endings: the \\r that ends its \"#!\" line is taken for part of the "
         "interpreter's name; sed -i 's/\\r$//' " +
         script + " takes them out\n";
}

// The hint for each line of protoc's standard error in turn; the plug-in,
// the editions and the proto3 optional hints are each given once, and the
// go_package hint once for each file, however many lines call for them.
// The well-known types missing get one hint for them all, where the first
// was named.
class LineHints {
 public:
  explicit LineHints(const HintPlace& place) : place_(place) {}

  void add(std::string_view line) { hint_ += of(line); }

  [[nodiscard]] std::string done() && {
    if (!wellKnown_.empty()) {
      hint_.insert(wellKnownAt_, wellKnownHint(wellKnown_, place_));
    }
    return std::move(hint_);
  }

 private:
  [[nodiscard]] std::string of(std::string_view line) {
    if (line.ends_with(kPluginNotRun)) {
      // Its "Plugin failed" line, which follows, is this one's.
      const std::string_view named = line.substr(0, line.size() - kPluginNotRun.size());
      firstTime(failedPlugins_, named);
      return once(pluginsGiven_, [&] { return pluginHint(named, place_); });
    }
    if (line == kNoSchema) {
      return "there is no service.proto in " + visible(place_.folder) +
             ": run drevik in the folder that holds it\n";
    }
    if (const std::string_view file = noGoPackageIn(line); !file.empty()) {
      return firstTime(goPackageFiles_, file) ? goPackageHint(file) : std::string();
    }
    if (line.ends_with(kFileNotFound)) {
      const std::string_view file = line.substr(0, line.size() - kFileNotFound.size());
      if (file.starts_with(kWellKnown)) {
        wellKnownAt_ = wellKnown_.empty() ? hint_.size() : wellKnownAt_;
        firstTime(wellKnown_, file);
        return {};
      }
      return importHint(file, place_, false);
    }
    if (line.ends_with(kAboveFolder)) {
      return importHint(line.substr(0, line.size() - kAboveFolder.size()), place_, true);
    }
    if (const std::optional<OptionalRefusal> r = cannotReadOptional(line)) {
      return once(optionalGiven_, [&] { return optionalHint(*r, place_); });
    }
    if (const std::optional<InconsistentNames> names = inconsistentNamesIn(line)) {
      return once(namesGiven_, [&] { return inconsistentNamesHint(*names, place_); });
    }
    if (const std::optional<std::string_view> plugin = failedPluginIn(line)) {
      return firstTime(failedPlugins_, *plugin) ? cannotRunHint(*plugin, place_) : std::string();
    }
    return editions(line);
  }

  template <class Make>
  static std::string once(bool& given, Make make) {
    if (given) {
      return {};
    }
    given = true;
    return make();
  }

  // Whether `name` is new to `seen`; kept there if it is.
  static bool firstTime(std::vector<std::string>& seen, std::string_view name) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return false;
    }
    seen.emplace_back(name);
    return true;
  }

  std::string editions(std::string_view line) {
    if (editionsGiven_) {
      return {};
    }
    const std::optional<std::size_t> who = cannotReadEditions(line, place_);
    return who ? once(editionsGiven_, [&] { return editionsHint(*who, place_); }) : std::string();
  }

  const HintPlace& place_;
  std::string hint_;
  bool pluginsGiven_ = false;
  bool editionsGiven_ = false;
  bool optionalGiven_ = false;
  bool namesGiven_ = false;
  std::vector<std::string> failedPlugins_;
  std::vector<std::string> goPackageFiles_;
  std::vector<std::string> wellKnown_;
  std::size_t wellKnownAt_ = 0;
};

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

std::string protocHint(const Error& e, const HintPlace& place) {
  if (e.step == Error::Step::lookup) {
    return lookupHint(place);
  }
  if (e.step == Error::Step::start) {
    return startHint(e, place);
  }
  if (e.step != Error::Step::exit || e.signal != 0) {
    return {};
  }
  LineHints hints(place);
  for (const std::string_view line : linesOf(e.diagnostics)) {
    hints.add(line);
  }
  return std::move(hints).done();
}

}  // namespace drevik::protoc
