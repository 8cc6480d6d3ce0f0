// Internal to the drevik library: what to do next after protoc failed.
#ifndef DREVIK_HINTS_H
#define DREVIK_HINTS_H

#include <string>

#include "drevik.h"

namespace drevik {

// Where protoc ran, and the variables of its environment that say where
// its plug-ins may be; nullptr for one that is not set.
struct HintPlace {
  std::string folder;  // absolute
  const char* path = nullptr;
  const char* gobin = nullptr;
  const char* gopath = nullptr;
  const char* home = nullptr;
};

// The hint for `e`, a line or more each ending with a newline, or "" when
// the failure is not one of those whose cause protoc's words make plain.
[[nodiscard]] std::string protocHint(const Error& e, const HintPlace& place);

}  // namespace drevik

#endif  // DREVIK_HINTS_H
