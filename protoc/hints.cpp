#include "protoc/hints.h"

#include "protoc/hint_parts.h"
#include "protoc/words.h"

namespace drevik {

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

// The hint for each line of protoc's standard error in turn; the plug-in
// and the editions hints are each given once, however many lines call
// for them.
class LineHints {
 public:
  explicit LineHints(const HintPlace& place) : place_(place) {}

  [[nodiscard]] std::string of(std::string_view line) {
    using namespace words;
    if (line.ends_with(kPluginNotRun)) {
      return once(pluginsGiven_, [&] {
        return hints::pluginHint(line.substr(0, line.size() - kPluginNotRun.size()), place_);
      });
    }
    if (line == kNoSchema) {
      return "there is no service.proto in " + place_.folder +
             ": run drevik in the folder that holds it\n";
    }
    if (line.starts_with(kNoGoPackage) && line.ends_with("\"")) {
      return hints::goPackageHint(
          line.substr(kNoGoPackage.size(), line.size() - kNoGoPackage.size() - 1));
    }
    if (line.ends_with(kNotFound)) {
      return hints::importHint(line.substr(0, line.size() - kNotFound.size()), place_, false);
    }
    if (line.ends_with(kAboveFolder)) {
      return hints::importHint(line.substr(0, line.size() - kAboveFolder.size()), place_, true);
    }
    return editions(line);
  }

 private:
  template <class Make>
  static std::string once(bool& given, Make make) {
    if (given) {
      return {};
    }
    given = true;
    return make();
  }

  std::string editions(std::string_view line) {
    if (editionsGiven_) {
      return {};
    }
    const std::optional<std::size_t> who = hints::cannotReadEditions(line, place_);
    return who ? once(editionsGiven_, [&] { return hints::editionsHint(*who, place_); })
               : std::string();
  }

  const HintPlace& place_;
  bool pluginsGiven_ = false;
  bool editionsGiven_ = false;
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
    return hints::lookupHint(place);
  }
  if (e.step != Error::Step::exit || e.signal != 0) {
    return {};
  }
  std::string hint;
  LineHints hints(place);
  for (const std::string_view line : linesOf(e.diagnostics)) {
    hint += hints.of(line);
  }
  return hint;
}

}  // namespace drevik
