#include "protoc/hint_parts.h"

namespace drevik::protoc {

namespace {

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

// Up to this much of service.proto is read for its first statement; a
// licence comment before it is seldom longer.
constexpr std::size_t kSchemaHead = 65536;

// Whether `text` holds the whole of the schema's first statement.
bool firstStatementIn(std::string_view text) {
  return skipBlank(text).find(';') != std::string_view::npos;
}

// service.proto as far as its first statement, only where it is a regular
// file; "" where it cannot be read.
std::string schemaHead(const std::string& folder) {
  return fileHead(folder + "/" + std::string(kSchema), kSchemaHead, firstStatementIn);
}

// The schema read token by token, past white space and comments.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : rest_(text) {}

  // Whether `word` comes next; taken if it does.
  [[nodiscard]] bool take(std::string_view word) {
    rest_ = skipBlank(rest_);
    if (!rest_.starts_with(word)) {
      return false;
    }
    rest_.remove_prefix(word.size());
    return true;
  }
  // The string literal that comes next, without its quotes.
  [[nodiscard]] std::optional<std::string> quoted() {
    rest_ = skipBlank(rest_);
    if (rest_.empty() || (rest_.front() != '"' && rest_.front() != '\'')) {
      return std::nullopt;
    }
    const std::size_t end = rest_.find(rest_.front(), 1);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(rest_.substr(1, end - 1));
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<std::string> declaredEdition(std::string_view schema) {
  Tokens tokens(schema);
  if (!tokens.take("edition") || !tokens.take("=")) {
    return std::nullopt;
  }
  return tokens.quoted();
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
  return edition ? "edition " + visible(*edition) : "editions syntax";
}

std::string protocTooOld(const EditionReaders* readers, const HintPlace& place) {
  std::string hint = protocNamed(place) + " is too old for it: ";
  if (readers == nullptr) {
    return hint + "use a newer protoc: " + newerProtoc() + "; or syntax = \"proto3\"" +
           laterProtocOnPath(place) + "\n";
  }
  return hint + "protoc reads edition " + std::string(readers->edition) + " from release " +
         std::string(readers->protoc) + " on, " + std::string(kPlugins[0].name) + " from " +
         std::string(readers->plugins[0]) + " and " + std::string(kPlugins[1].name) + " from " +
         std::string(readers->plugins[1]) + versionsAtHand(true, {0, 1}) + ": for newer ones, " +
         newerProtoc() + ", and " + newerPlugins(place) + "; or syntax = \"proto3\"" +
         laterProtocOnPath(place) + "\n";
}

std::string pluginTooOld(std::size_t which, const EditionReaders* readers, const HintPlace& place) {
  const Plugin& p = kPlugins[which];
  const std::optional<std::string> found = onPath(p.name, place);
  std::string hint = (found ? visible(*found) : std::string(p.name)) + " is too old for it: ";
  if (readers != nullptr) {
    hint += std::string(p.name) + " reads it from " + std::string(readers->plugins[which]) +
            " on" + versionsAtHand(false, {which}) + ": ";
  }
  return hint + newerPlugin(p, found) + "; or syntax = \"proto3\"\n";
}

// protoc 3.21 reports an edition statement as a plain syntax error; only
// the schema itself tells that one from any other.
bool firstStatementUnread(std::string_view line, const HintPlace& place) {
  return line.starts_with(kSchema) && line.substr(kSchema.size()).starts_with(':') &&
         line.ends_with(kNoTopLevel) && declaredEdition(schemaHead(place.folder)).has_value();
}

bool protocCannotRead(std::string_view line, const HintPlace& place) {
  return line.starts_with(kEditionsExperimental) || firstStatementUnread(line, place) ||
         (line.starts_with(kEditionUnknownToProtoc) &&
          line.find(kEditionTooNew) != std::string_view::npos);
}

// Whether `line` says that the plug-in `name` failed on the schema, or
// that protoc refused it for declaring no editions.
bool pluginCannotRead(std::string_view line, std::string_view name) {
  if (line.starts_with(name)) {
    return line.substr(name.size()).starts_with(kPluginInvalidFile) &&
           line.ends_with(kPluginNoEditions);
  }
  if (line.starts_with(kEditionsRefused)) {
    const std::string_view named = line.substr(kEditionsRefused.size());
    return named.starts_with(name) && named.substr(name.size()).starts_with(kEditionsRefusedEnd);
  }
  return false;
}

}  // namespace

std::optional<std::size_t> cannotReadEditions(std::string_view line, const HintPlace& place) {
  if (protocCannotRead(line, place)) {
    return kProtoc;
  }
  for (std::size_t i = 0; i < kPlugins.size(); ++i) {
    if (pluginCannotRead(line, kPlugins[i].name)) {
      return i;
    }
  }
  return std::nullopt;
}

std::string editionsHint(std::size_t who, const HintPlace& place) {
  const std::optional<std::string> edition = declaredEdition(schemaHead(place.folder));
  const EditionReaders* readers = edition ? readersOf(*edition) : nullptr;
  const std::string hint = "service.proto is written in " + editionName(edition) + ": ";
  return hint +
         (who < kPlugins.size() ? pluginTooOld(who, readers, place) : protocTooOld(readers, place));
}

}  // namespace drevik::protoc
