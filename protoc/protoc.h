// Internal to the drevik library: what it knows of protoc.
//
// protoc/ holds what drevik knows of protoc and its Go plug-ins: the
// argument vector, the warning line left out of the replay, and the hints
// with the words of protoc's they match. It never starts or waits for a
// program itself: runProtoc, at the root (cmd.h), runs protoc with what
// is here, through process/.
// All of it is in the namespace drevik::protoc.
#ifndef DREVIK_PROTOC_PROTOC_H
#define DREVIK_PROTOC_PROTOC_H

#include <string>
#include <string_view>
#include <vector>

namespace drevik::protoc {

// The arguments after the program name, fixed: the folder and
// "${GOPATH}/src" as the include path, passed as text, and both Go
// plug-ins writing into the folder.
[[nodiscard]] std::vector<std::string> protocArguments();

// protoc prints this on every run, since the include folder
// "${GOPATH}/src" is passed as text and never exists; it says nothing
// about the schema.
inline constexpr std::string_view kGopathWarning =
    "${GOPATH}/src: warning: directory does not exist.\n";

}  // namespace drevik::protoc

#endif  // DREVIK_PROTOC_PROTOC_H
