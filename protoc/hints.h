// Internal to the drevik library: what to do next after protoc failed.
#ifndef DREVIK_PROTOC_HINTS_H
#define DREVIK_PROTOC_HINTS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drevik.h"

namespace drevik::protoc {

// What the hints may look at besides protoc's words. Only the failure
// path fills it in.
struct HintPlace {
  std::string folder;  // absolute; where service.proto is looked for
  // protoc's environment: nullptr for a variable that is not set.
  const char* path = nullptr;
  const char* gobin = nullptr;
  const char* gopath = nullptr;
  const char* home = nullptr;
  // The protoc that ran, with symbolic links resolved as protoc resolves
  // its own path to find its include files; empty when not known.
  std::string protoc;
  // Where users install protoc outside PATH, looked at in this order when
  // none is on PATH: see defaultProtocFolders.
  std::vector<std::string> protocFolders;
  // The distribution's bin folder: a protoc there has its include files
  // from a package rather than from its release archive.
  std::string systemBin = "/usr/bin";
};

// The protoc that `place.path` finds from `place.folder`, as protoc finds
// itself: by its real path, symbolic links resolved. "" when there is none.
[[nodiscard]] std::string protocThatRan(const HintPlace& place);

// $HOME/.local/bin and $HOME/bin (with HOME set), then /usr/local/bin:
// where protoc's release notes and most guides put it.
[[nodiscard]] std::vector<std::string> defaultProtocFolders(const char* home);

// The folders protoc looks in for its include files when it lies at
// `protoc` (a real path): its own folder, the include folder in it, and
// the include folder beside it. It takes the first that holds
// google/protobuf/descriptor.proto.
[[nodiscard]] std::vector<std::string> protocIncludeFolders(const std::string& protoc);

// The edition that `schema`'s first statement declares, "2023" for
// `edition = "2023";`, or nothing when its first statement is another.
[[nodiscard]] std::optional<std::string> declaredEdition(std::string_view schema);

// The hint for `e`, a line or more each ending with a newline, or "" when
// the failure is not one of those whose cause protoc's words make plain.
[[nodiscard]] std::string protocHint(const Error& e, const HintPlace& place);

}  // namespace drevik::protoc

#endif  // DREVIK_PROTOC_HINTS_H
