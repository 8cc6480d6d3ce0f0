// Internal to the drevik library: protoc's and its Go plug-ins' own words
// that the hints match, and the facts about their releases the hints
// give.
#ifndef DREVIK_PROTOC_WORDS_H
#define DREVIK_PROTOC_WORDS_H

#include <array>
#include <string_view>

namespace drevik::protoc {

// The words of protoc and its Go plug-ins that the hints match, each
// against a whole line of protoc's standard error. Checked against protoc
// 3.21 (Debian 12), 25.9 and 36.2, with protoc-gen-go 1.28.1 and
// protoc-gen-go-grpc 1.0 (Debian 12's packages 1.28.1 and 1.33.3: the
// latter carries the version of gRPC-Go), and against Debian 11's protoc
// 3.12.4, protoc-gen-go 1.25 and the old API's protoc-gen-go 1.3.4; each
// says which of them writes it.
//
// All three, for a plug-in missing from PATH, or there but not runnable
// (no execute bit, its interpreter or dynamic loader missing):
//   protoc-gen-go: program not found or is not executable
constexpr std::string_view kPluginNotRun = ": program not found or is not executable";
// All three, for a plug-in that ran and failed, such as a program for
// another machine, which execvp hands to /bin/sh:
//   --go_out: protoc-gen-go: Plugin failed with status code 2.
constexpr std::string_view kOutputFlagEnd = "_out: ";
constexpr std::string_view kPluginFailed = ": Plugin failed with status code ";
// protoc-gen-go 1.28.1 and 1.25, and protoc-gen-go-grpc 1.0 (all through
// protogen), for two files whose go_package gives one import path and two
// package names, the files in either order:
//   protoc-gen-go: Go package "./" has inconsistent names clock (clock/service.proto) and
//   orders (service.proto)
constexpr std::string_view kGoPackageLead = ": Go package ";
constexpr std::string_view kInconsistentNames = " has inconsistent names ";
// All three, run where there is no service.proto:
//   Could not make proto path relative: service.proto: No such file or directory
constexpr std::string_view kNoSchema =
    "Could not make proto path relative: service.proto: No such file or directory";
// protoc-gen-go 1.28.1, for service.proto or a file it imports, and
// protoc-gen-go-grpc 1.0 where protoc-gen-go 1.25 only warned, each after
// its own name:
//   protoc-gen-go-grpc: unable to determine Go import path for "types.proto"
constexpr std::string_view kNoGoPackage = ": unable to determine Go import path for \"";
// All three, for an import that is in no include folder:
//   google/protobuf/timestamp.proto: File not found.
constexpr std::string_view kFileNotFound = ": File not found.";
// All three, for an import that reaches above the folder:
//   ../types.proto: Backslashes, consecutive slashes, ".", or ".." are not allowed in the virtual
//   path
constexpr std::string_view kAboveFolder =
    ": Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in the virtual path";
// protoc 3.21, which knows no editions, at the schema's first statement:
//   service.proto:1:1: Expected top-level statement (e.g. "message").
constexpr std::string_view kNoTopLevel = ": Expected top-level statement (e.g. \"message\").";
// protoc 25.9, for which editions are experimental:
//   service.proto: This file uses editions, but --experimental_editions has not been enabled.
//   This syntax is experimental and should be avoided.
constexpr std::string_view kEditionsExperimental =
    "service.proto: This file uses editions, but --experimental_editions has not been enabled.";
// protoc 31.1 (and, by its source, 27.0 to 31.x) for edition 2024:
//   service.proto: is a file using edition 2024, which is later than the protoc maximum
//   supported edition 2023.
constexpr std::string_view kEditionUnknownToProtoc = "service.proto: is a file using edition ";
constexpr std::string_view kEditionTooNew = ", which is later than the protoc maximum supported";
// protoc-gen-go 1.28.1 and protoc-gen-go-grpc 1.0, run by a protoc that
// reads editions (36.2):
//   protoc-gen-go: invalid FileDescriptorProto "service.proto": proto: invalid syntax: "editions"
constexpr std::string_view kPluginInvalidFile = ": invalid FileDescriptorProto \"";
constexpr std::string_view kPluginNoEditions = ": proto: invalid syntax: \"editions\"";
// protoc 36.2 for a plug-in that reads the schema but does not declare
// that it generates editions, such as Debian 13's protoc-gen-go-grpc
// 1.3.0 (beside protoc-gen-go 1.36.5, which does):
//   service.proto: is an editions file, but code generator protoc-gen-go-grpc hasn't been
//   updated to support editions yet.  Please ask the owner of this code generator to add
//   support or switch back to proto2/proto3.
constexpr std::string_view kEditionsRefused =
    "service.proto: is an editions file, but code generator ";
constexpr std::string_view kEditionsRefusedEnd = " hasn't been updated to support editions yet.";

// protoc 3.12 to 3.14 (3.12.4 seen), for each file with proto3 optional
// fields, as drevik passes no --experimental_allow_proto3_optional:
//   service.proto: This file contains proto3 optional fields, but
//   --experimental_allow_proto3_optional was not set.
constexpr std::string_view kOptionalExperimental =
    ": This file contains proto3 optional fields, but --experimental_allow_proto3_optional was "
    "not set.";
// protoc before 3.12, by its parser's source, at each such field:
//   service.proto:5:3: Explicit 'optional' labels are disallowed in the Proto3 syntax. To
//   define 'optional' fields in Proto3, simply remove the 'optional' label, as fields are
//   'optional' by default.
constexpr std::string_view kOptionalDisallowed =
    ": Explicit 'optional' labels are disallowed in the Proto3 syntax.";
// protoc 3.15 and later (3.21, 25.9 and 36.2 seen) for a plug-in that
// does not declare proto3 optional, such as the old API's protoc-gen-go
// 1.3.4. 3.21 ends it with no newline, so "--go_out: " follows on the
// same line; 25.9 and 36.2 end the line:
//   service.proto: is a proto3 file that contains optional fields, but code generator
//   protoc-gen-go hasn't been updated to support optional fields in proto3. Please ask the
//   owner of this code generator to support proto3 optional.
constexpr std::string_view kOptionalRefused =
    ": is a proto3 file that contains optional fields, but code generator ";
constexpr std::string_view kOptionalRefusedEnd =
    " hasn't been updated to support optional fields in proto3.";

// The well-known types, which come with protoc's include files.
constexpr std::string_view kWellKnown = "google/protobuf/";
constexpr std::string_view kSchema = "service.proto";

struct Plugin {
  std::string_view name;
  std::string_view goInstall;
};

constexpr std::array<Plugin, 2> kPlugins = {{
    {"protoc-gen-go", "go install google.golang.org/protobuf/cmd/protoc-gen-go@latest"},
    {"protoc-gen-go-grpc", "go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest"},
}};

// The first releases that read each edition without an experimental
// flag. 2023: protoc 27.0 ("Officially release Editions in 27.0"),
// protoc-gen-go v1.34.0 ("Protobuf editions are fully supported"),
// protoc-gen-go-grpc v1.5.0 ("enable edition 2023 support"). 2024: protoc
// 32.0, protoc-gen-go v1.36.9 ("declare support for edition 2024"),
// protoc-gen-go-grpc v1.6.0 ("Update supported edition to 2024").
struct EditionReaders {
  std::string_view edition;
  std::string_view protoc;
  std::array<std::string_view, 2> plugins;  // as kPlugins
};

constexpr std::array<EditionReaders, 2> kEditionReaders = {{
    {"2023", "27.0", {"v1.34.0", "v1.5.0"}},
    {"2024", "32.0", {"v1.36.9", "v1.6.0"}},
}};

// The first releases that read proto3 optional fields as drevik runs
// them. protoc 3.15.0 ("Optional fields for proto3 are enabled by
// default, and no longer require the --experimental_allow_proto3_optional
// flag"); 3.12.0 to 3.14.x read them only with
// --experimental_allow_proto3_optional, which drevik's fixed command line
// does not pass, and earlier releases not at all. protoc-gen-go v1.22.0
// ("implement support for proto3 optional semantics"; the old API's
// protoc-gen-go 1.3.x refuses them); protoc-gen-go-grpc v1.0.0, its first
// release, which declares the feature.
struct OptionalReaders {
  std::string_view protoc;
  std::string_view protocWithFlag;          // the first that reads them with the flag
  std::array<std::string_view, 2> plugins;  // as kPlugins
};

constexpr OptionalReaders kOptionalReaders = {"3.15.0", "3.12.0", {"v1.22.0", "v1.0.0"}};

}  // namespace drevik::protoc

#endif  // DREVIK_PROTOC_WORDS_H
