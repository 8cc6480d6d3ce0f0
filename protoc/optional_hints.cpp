/*
 * Recognises the lines in which proto3 optional fields are refused, by protoc itself or because of
 * a plug-in, and turns them into upgrade advice. cannotReadOptional tries protoc's own two
 * wordings, then the plug-in one, and returns who refused and for which file. optionalHint takes
 * that result and picks the advice by who refused.
 */
#include "protoc/hint_parts.h"

namespace drevik::protoc {

namespace {

// The file a line of protoc's names first, before `words`.
std::optional<std::string_view> fileBefore(std::string_view line, std::string_view words) {
  const std::size_t at = line.find(words);
  // Words at position 0 leave no file name before them, so that counts as no match.
  if (at == std::string_view::npos || at == 0) {
    return std::nullopt;
  }
  return line.substr(0, at);
}

// The plug-in refusal names the plug-in by the name protoc ran it by.
std::optional<OptionalRefusal> pluginRefusal(std::string_view line) {
  const std::optional<std::string_view> file = fileBefore(line, kOptionalRefused);
  if (!file) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(file->size() + kOptionalRefused.size());
  // The closing words are searched for, not required at the line's end, because protoc 3.21 runs
  // "--go_out: " on after them.
  const std::size_t end = rest.find(kOptionalRefusedEnd);
  if (end == std::string_view::npos || end == 0) {
    return std::nullopt;
  }
  const std::string_view name = rest.substr(0, end);
  for (std::size_t i = 0; i < kPlugins.size(); ++i) {
    if (kPlugins[i].name == name) {
      return OptionalRefusal{i, *file, name};
    }
  }
  // A plug-in outside kPlugins still gets a hint, built from its name alone.
  return OptionalRefusal{kUnknown, *file, name};
}

std::string protocTooOld(const HintPlace& place) {
  const OptionalReaders& r = kOptionalReaders;
  return protocNamed(place) + " is too old for them: protoc reads them from release " +
         std::string(r.protoc) + " on (from " + std::string(r.protocWithFlag) +
         " only with --experimental_allow_proto3_optional, which drevik does not pass)" +
         versionsAtHand(true, {}) + ": " + newerProtoc() + "; or declare the fields without optional" +
         laterProtocOnPath(place) + "\n";
}

// `which` indexes both kPlugins and kOptionalReaders.plugins, so the two must keep one order: 1 is
// protoc-gen-go-grpc, from v1.0.0.
std::string pluginTooOld(std::size_t which, const HintPlace& place) {
  const Plugin& p = kPlugins[which];
  const std::optional<std::string> found = onPath(p.name, place);
  return (found ? visible(*found) : std::string(p.name)) +
         " is too old for them: " + std::string(p.name) + " reads them from " +
         std::string(kOptionalReaders.plugins[which]) + " on" + versionsAtHand(false, {which}) +
         ": " + newerPlugin(p, found) +
         "; or declare the fields without optional\n";
}

}  // namespace

std::optional<OptionalRefusal> cannotReadOptional(std::string_view line) {
  if (line.ends_with(kOptionalExperimental)) {
    const std::string_view file = line.substr(0, line.size() - kOptionalExperimental.size());
    // With no file before the words, the answer is nullopt at once, and the other wordings aren't
    // tried.
    return file.empty() ? std::nullopt : std::optional<OptionalRefusal>({kProtoc, file, "protoc"});
  }
  // "service.proto:5:3: Explicit ...": the file before its line and column.
  if (const std::optional<std::string_view> at = fileBefore(line, kOptionalDisallowed)) {
    return OptionalRefusal{kProtoc, at->substr(0, at->find(':')), "protoc"};
  }
  return pluginRefusal(line);
}

std::string optionalHint(const OptionalRefusal& refusal, const HintPlace& place) {
  const std::string hint = visible(refusal.file) + " has proto3 optional fields: ";
  if (refusal.who == kProtoc) {
    return hint + protocTooOld(place);
  }
  // kProtoc is handled above, so only a valid kPlugins index may pass here; kUnknown must fall
  // through.
  if (refusal.who < kPlugins.size()) {
    return hint + pluginTooOld(refusal.who, place);
  }
  return hint + visible(refusal.name) +
         " is too old for them: use a newer one, or declare the fields without optional\n";
}

}  // namespace drevik::protoc
