// The hints against protoc's and its plug-ins' own words, as protoc 3.21
// (Debian 12), 25.9 and 36.2 wrote them with Debian's protoc-gen-go
// 1.28.1 and protoc-gen-go-grpc 1.0 (its package 1.33.3), and Debian 11's
// protoc 3.12.4, protoc-gen-go 1.25 and the old API's protoc-gen-go 1.3.4
// (protoc before 3.12 as its source has it), in a layout of folders made
// for each case.
#include "protoc/hints.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using drevik::Error;
using drevik::protoc::HintPlace;
using testing_support::ScopedEnv;
using testing_support::TempDir;

void makeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      ::mkdir(path.substr(0, i).c_str(), 0755);
    }
  }
}

// A file at `path`, with the folders above it.
void put(const std::string& path, const std::string& text = "", int mode = 0644) {
  makeDirs(path.substr(0, path.rfind('/')));
  testing_support::writeFile(path, text, mode);
}

void putProgram(const std::string& path) { put(path, "#!/bin/sh\n", 0755); }

// protoc's words for each failure; where versions agree, the one text
// stands for all three.
const std::string kPluginMissing =
    "protoc-gen-go: program not found or is not executable\n"
    "Please specify a program using absolute path or make sure the program is available in your "
    "PATH system variable\n"
    "--go_out: protoc-gen-go: Plugin failed with status code 1.\n";
const std::string kGrpcPluginMissing =
    "protoc-gen-go-grpc: program not found or is not executable\n"
    "Please specify a program using absolute path or make sure the program is available in your "
    "PATH system variable\n"
    "--go-grpc_out: protoc-gen-go-grpc: Plugin failed with status code 1.\n";
const std::string kNoSchema =
    "Could not make proto path relative: service.proto: No such file or directory\n";

std::string noGoPackage(const std::string& file, const std::string& plugin = "protoc-gen-go") {
  return plugin + ": unable to determine Go import path for \"" + file +
         "\"\n\nPlease specify either:\n\t\xe2\x80\xa2 a \"go_package\" option in the .proto "
         "source "
         "file, or\n\t\xe2\x80\xa2 a \"M\" argument on the command line.\n\nSee "
         "https://developers.google.com/protocol-buffers/docs/reference/go-generated#package for "
         "more information.\n\n--" +
         (plugin == "protoc-gen-go" ? "go" : "go-grpc") + "_out: " + plugin +
         ": Plugin failed with status code 1.\n";
}

// protoc-gen-go 1.25 only warns, and protoc-gen-go-grpc then fails.
std::string warnedThenNoGoPackage(const std::string& file) {
  return "2026/12/31 19:37:39 WARNING: Missing 'go_package' option in \"" + file +
         "\",\nplease specify it with the full Go package path as\na future release of "
         "protoc-gen-go will require this be specified.\nSee "
         "https://developers.google.com/protocol-buffers/docs/reference/go-generated#package for "
         "more information.\n\n" +
         noGoPackage(file, "protoc-gen-go-grpc");
}

const std::string kTimestampMissing =
    "google/protobuf/timestamp.proto: File not found.\n"
    "service.proto:4:1: Import \"google/protobuf/timestamp.proto\" was not found or had errors.\n"
    "service.proto:5:13: \"google.protobuf.Timestamp\" is not defined.\n";
const std::string kOwnMissing =
    "types/other.proto: File not found.\n"
    "service.proto:4:1: Import \"types/other.proto\" was not found or had errors.\n";
const std::string kAbove =
    "../other.proto: Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in the "
    "virtual path\n"
    "service.proto:4:1: Import \"../other.proto\" was not found or had errors.\n";

// protoc 3.21 at an edition statement, on the schema's line 1 or 2.
std::string editionsOn321(int line) {
  return "[libprotobuf WARNING google/protobuf/compiler/parser.cc:646] No syntax specified for "
         "the proto file: service.proto. Please use 'syntax = \"proto2\";' or 'syntax = "
         "\"proto3\";' to specify a syntax version. (Defaulted to proto2 syntax.)\n"
         "service.proto:" +
         std::to_string(line) + ":1: Expected top-level statement (e.g. \"message\").\n" +
         "service.proto:" + std::to_string(line + 3) +
         ":13: Expected \"required\", \"optional\", or \"repeated\".\n";
}
const std::string kEditionsOn259 =
    "service.proto: This file uses editions, but --experimental_editions has not been enabled. "
    "This syntax is experimental and should be avoided.\n";
const std::string kEditionsOn362 =
    "protoc-gen-go: invalid FileDescriptorProto \"service.proto\": proto: invalid syntax: "
    "\"editions\"\n--go_out: protoc-gen-go: Plugin failed with status code 1.\n";

const std::string kEdition2023 = "edition = \"2023\";\npackage x;\noption go_package = \"./;x\";\n";

// What the hints that name releases say of the versions at hand, and of
// a newer protoc.
const std::string kGrpcPackage =
    " (Debian's protoc-gen-go-grpc package carries the version of gRPC-Go, not of the plug-in: "
    "Debian 12's 1.33.3 holds protoc-gen-go-grpc 1.0, Debian 13's 1.64.0 holds 1.3.0)";
const std::string kAllVersions =
    "; protoc --version, protoc-gen-go --version and protoc-gen-go-grpc --version print the "
    "release at hand" +
    kGrpcPackage;
const std::string kNewerProtoc =
    "unpack a newer release's archive (https://github.com/protocolbuffers/protobuf/releases) into "
    "$HOME/.local, then export PATH=\"$HOME/.local/bin:$PATH\"";
// The editions hint's way to all three newer, with the plug-ins in `dir`.
std::string newerOnes(const std::string& dir) {
  return ": for newer ones, " + kNewerProtoc +
         ", and go install google.golang.org/protobuf/cmd/protoc-gen-go@latest and go install "
         "google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with $(go env GOPATH)/bin before " +
         dir + " on PATH; or syntax = \"proto3\"";
}

class Hints : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(folder);
    place.folder = folder;
    place.home = home.c_str();
    place.systemBin = root / "usr/bin";
    place.protocFolders = {home + "/.local/bin", home + "/bin", root / "usr/local/bin"};
  }

  [[nodiscard]] std::string hintFor(const std::string& diagnostics, int signal = 0) const {
    Error e;
    e.step = Error::Step::exit;
    e.status = signal == 0 ? 1 : 0;
    e.signal = signal;
    e.diagnostics = diagnostics;
    return drevik::protoc::protocHint(e, place);
  }

  // A protoc in usr/local/bin that has just run, and both plug-ins in
  // usr/bin, the one folder on PATH: the editions hints' programs.
  void putEditionsPrograms() {
    putProgram(editionsProtoc);
    putProgram(editionsPlugins + "/protoc-gen-go");
    putProgram(editionsPlugins + "/protoc-gen-go-grpc");
    place.protoc = editionsProtoc;
    place.path = editionsPlugins.c_str();
  }

  TempDir root;
  std::string folder = root / "work";
  std::string home = root / "home";
  HintPlace place;
  const std::string editionsProtoc = root / "usr/local/bin/protoc";
  const std::string editionsPlugins = root / "usr/bin";
  // What the editions hint says of that protoc for edition 2023.
  const std::string protocTooOldFor2023 =
      "service.proto is written in edition 2023: " + editionsProtoc +
      " is too old for it: protoc reads edition 2023 from release 27.0 on, protoc-gen-go from "
      "v1.34.0 and protoc-gen-go-grpc from v1.5.0" +
      kAllVersions + newerOnes(editionsPlugins) + "\n";
};

TEST_F(Hints, PluginsMissingOrElsewhere) {
  const std::string gobin = root / "gobin";
  const std::string gopath = root / "gopath";
  const std::string onPath = root / "onpath";
  makeDirs(onPath);
  const std::string notInstalledBoth =
      "protoc-gen-go and protoc-gen-go-grpc are not installed: on Debian, apt-get install "
      "protoc-gen-go protoc-gen-go-grpc; with Go, go install "
      "google.golang.org/protobuf/cmd/protoc-gen-go@latest and go install "
      "google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, then export PATH=\"$PATH:$(go env "
      "GOPATH)/bin\"\n";
  const struct {
    const char* what;
    std::string stderrText;
    std::vector<std::string> programs;  // made before the case
    std::string gobinValue;
    std::string gopathValue;
    std::string expected;
  } cases[] = {
      {"installed nowhere", kPluginMissing, {}, "", "", notInstalledBoth},
      {"both not-found lines give one hint",
       kPluginMissing + kGrpcPluginMissing,
       {},
       "",
       "",
       notInstalledBoth},
      {"both in one Go folder",
       kPluginMissing,
       {home + "/go/bin/protoc-gen-go", home + "/go/bin/protoc-gen-go-grpc"},
       "",
       "",
       "protoc-gen-go and protoc-gen-go-grpc are in " + home +
           "/go/bin, which is not on PATH: export PATH=\"$PATH:" + home + "/go/bin\"\n"},
      {"in a GOPATH entry's bin and in ~/go/bin: the GOPATH one",
       kPluginMissing,
       {gopath + "/bin/protoc-gen-go", home + "/go/bin/protoc-gen-go",
        onPath + "/protoc-gen-go-grpc"},
       "",
       root / "elsewhere:" + gopath,
       "protoc-gen-go is in " + gopath +
           "/bin, which is not on PATH: export PATH=\"$PATH:" + gopath + "/bin\"\n"},
      {"an empty and a relative GOPATH entry stand for none",
       kPluginMissing,
       {home + "/go/bin/protoc-gen-go", onPath + "/protoc-gen-go-grpc"},
       "",
       "::relative",
       "protoc-gen-go is in " + home +
           "/go/bin, which is not on PATH: export PATH=\"$PATH:" + home + "/go/bin\"\n"},
      {"GOBIN first, the other not installed",
       kPluginMissing,
       {gobin + "/protoc-gen-go", home + "/go/bin/protoc-gen-go"},
       gobin,
       "",
       "protoc-gen-go is in " + gobin + ", which is not on PATH: export PATH=\"$PATH:" + gobin +
           "\"\nprotoc-gen-go-grpc is not installed: on Debian, apt-get install "
           "protoc-gen-go-grpc; with Go, go install "
           "google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, then export "
           "PATH=\"$PATH:$(go env GOPATH)/bin\"\n"},
      {"on PATH but not runnable",
       kPluginMissing,
       {onPath + "/protoc-gen-go", onPath + "/protoc-gen-go-grpc"},
       "",
       "",
       "protoc-gen-go is on PATH as " + onPath + "/protoc-gen-go, but protoc could not run it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : c.programs) {
      putProgram(p);
    }
    place.path = onPath.c_str();
    place.gobin = c.gobinValue.empty() ? nullptr : c.gobinValue.c_str();
    place.gopath = c.gopathValue.empty() ? nullptr : c.gopathValue.c_str();
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
    for (const std::string& p : c.programs) {
      ::unlink(p.c_str());
    }
  }
}

TEST_F(Hints, NoHintForAProtocEndedByASignal) {
  EXPECT_EQ(hintFor(kPluginMissing, 9), "");
  EXPECT_EQ(hintFor(kNoSchema, 15), "");
}

TEST_F(Hints, SchemaGoPackageAndImports) {
  const std::string noSuchImportHint =
      "types/other.proto was not found: imports are looked up below " + folder +
      ", never above it, and ${GOPATH} is not expanded; it was looked for as " + folder +
      "/types/other.proto\n";
  const std::string schemaHint =
      "add option go_package = \"./;<package>\"; to service.proto to put the Go files in this "
      "folder, as package <package>\n";
  const std::string typesHint =
      "types.proto has no go_package option, which the Go plug-ins need in each file that "
      "service.proto imports: add option go_package = \"<import path>\"; to types.proto, the Go "
      "import path of the package that holds its generated code; for a file you do not own, that "
      "code comes from its owner, and so does the option\n";
  const struct {
    const char* what;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"no service.proto", kNoSchema,
       "there is no service.proto in " + folder + ": run drevik in the folder that holds it\n"},
      {"no go_package in service.proto", noGoPackage("service.proto"),
       "add option go_package = \"./;<package>\"; to service.proto to put the Go files in this "
       "folder, as package <package>\n"},
      {"no go_package in an imported file", noGoPackage("grpc/testing/empty.proto"),
       "grpc/testing/empty.proto has no go_package option, which the Go plug-ins need in each "
       "file that service.proto imports: add option go_package = \"<import path>\"; to "
       "grpc/testing/empty.proto, the Go import path of the package that holds its generated "
       "code; for a file you do not own, that code comes from its owner, and so does the "
       "option\n"},
      {"service.proto, from protoc-gen-go-grpc after protoc-gen-go 1.25 warned",
       warnedThenNoGoPackage("service.proto"), schemaHint},
      {"an imported file, from protoc-gen-go-grpc", warnedThenNoGoPackage("types.proto"),
       typesHint},
      {"both plug-ins on one file: one hint",
       noGoPackage("service.proto") + noGoPackage("service.proto", "protoc-gen-go-grpc"),
       schemaHint},
      {"two files: a hint for each",
       noGoPackage("types.proto") + noGoPackage("service.proto", "protoc-gen-go-grpc") +
           noGoPackage("types.proto", "protoc-gen-go-grpc"),
       typesHint + schemaHint},
      {"another program's words", noGoPackage("service.proto", "protoc-gen-gogo"), ""},
      {"an imported file whose name ends in service.proto", noGoPackage("myservice.proto"),
       "myservice.proto has no go_package option, which the Go plug-ins need in each file that "
       "service.proto imports: add option go_package = \"<import path>\"; to myservice.proto, "
       "the Go import path of the package that holds its generated code; for a file you do not "
       "own, that code comes from its owner, and so does the option\n"},
      {"an import of one's own missing", kOwnMissing, noSuchImportHint},
      {"an import above the folder", kAbove,
       "../other.proto was not found: imports are looked up below " + folder +
           ", never above it, and ${GOPATH} is not expanded\n"},
      {"a syntax error", "service.proto:4:1: Expected \";\".\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

TEST_F(Hints, WellKnownTypesWhereTheProtocThatRanLooks) {
  // A release unpacked whole, a lone binary copied out of one (where the
  // include folder beside bin/ is there or not), and the distribution's
  // protoc without its include package.
  const std::string release = root / "release";
  putProgram(release + "/bin/protoc");
  put(release + "/include/google/protobuf/descriptor.proto");
  put(release + "/include/google/protobuf/timestamp.proto");
  const std::string lone = root / "opt/tools/bin/protoc";
  putProgram(lone);
  const std::string local = root / "usr/local/bin/protoc";
  putProgram(local);
  makeDirs(root / "usr/local/include");
  const std::string system = root / "usr/bin/protoc";
  putProgram(system);
  const std::string missing =
      "google/protobuf/missing.proto: File not found.\n"
      "service.proto:4:1: Import \"google/protobuf/missing.proto\" was not found or had errors.\n";
  const std::string twoMissing =
      "google/protobuf/timestamp.proto: File not found.\n"
      "google/protobuf/duration.proto: File not found.\n"
      "google/protobuf/timestamp.proto: File not found.\n"
      "service.proto:4:1: Import \"google/protobuf/timestamp.proto\" was not found or had "
      "errors.\n"
      "service.proto:5:1: Import \"google/protobuf/duration.proto\" was not found or had errors.\n";
  const std::string twoNames = "google/protobuf/timestamp.proto and google/protobuf/duration.proto";
  const struct {
    const char* what;
    std::string protoc;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"a lone copied release binary, no include folder beside its bin", lone, kTimestampMissing,
       "google/protobuf/timestamp.proto is one of the well-known types, which come with protoc's "
       "include files: " +
           lone + " looks for them in " + root / "opt/tools/bin, " +
           root / "opt/tools/bin/include and " + root / "opt/tools/include" +
           ", and none has them: in the folder the same protoc release was unpacked into, mkdir "
           "-p " +
           root / "opt/tools/include && cp -r include/google " + root / "opt/tools/include/\n"},
      {"a lone binary in /usr/local/bin, two files missing, one named twice", local, twoMissing,
       twoNames + " are among the well-known types, which come with protoc's include files: " +
           local + " looks for them in " + root / "usr/local/bin, " +
           root / "usr/local/bin/include and " + root / "usr/local/include" +
           ", and none has them: in the folder the same protoc release was unpacked into, cp -r "
           "include/google " +
           root / "usr/local/include/\n"},
      {"the distribution's protoc", system, kTimestampMissing,
       "google/protobuf/timestamp.proto is one of the well-known types, which come with protoc's "
       "include files: " +
           system + " looks for them in " + root / "usr/bin, " + root / "usr/bin/include and " +
           root / "usr/include, and none has them: on Debian, apt-get install libprotobuf-dev\n"},
      {"a name that is no well-known type", release + "/bin/protoc", missing,
       "google/protobuf/missing.proto is not among the well-known types in " + release +
           "/include, the include folder of " + release + "/bin/protoc: check its name\n"},
      {"protoc not known", "", twoMissing,
       twoNames + " are among the well-known types, which come with protoc's include files\n"},
      {"in its place among the other hints", "", kOwnMissing + kTimestampMissing + kAbove,
       "types/other.proto was not found: imports are looked up below " + folder +
           ", never above it, and ${GOPATH} is not expanded; it was looked for as " + folder +
           "/types/other.proto\n"
           "google/protobuf/timestamp.proto is one of the well-known types, which come with "
           "protoc's include files\n"
           "../other.proto was not found: imports are looked up below " +
           folder + ", never above it, and ${GOPATH} is not expanded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place.protoc = c.protoc;
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

TEST(ProtocIncludeFolders, AsProtocLooks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(drevik::protoc::protocIncludeFolders("/opt/p/bin/protoc"),
            (V{"/opt/p/bin", "/opt/p/bin/include", "/opt/p/include"}));
  EXPECT_EQ(drevik::protoc::protocIncludeFolders("/bin/protoc"), (V{"/bin", "/bin/include"}));
  EXPECT_EQ(drevik::protoc::protocIncludeFolders("/protoc"), V{});
}

TEST_F(Hints, EditionsThatTheProgramsAtHandCannotRead) {
  putEditionsPrograms();
  const std::string& protoc = editionsProtoc;
  const std::string& plugins = editionsPlugins;
  const std::string& protocTooOld = protocTooOldFor2023;
  const std::string edition2024 = "edition = \"2024\";\npackage x;\n";
  const struct {
    const char* what;
    std::string schema;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"protoc 3.21", kEdition2023, editionsOn321(1), protocTooOld},
      {"protoc 3.21, after a comment", "// The API.\n/* v1 */ " + kEdition2023, editionsOn321(2),
       protocTooOld},
      {"protoc 3.21, a proto3 schema's syntax error", "syntax = \"proto3\";\nfoo bar;\n",
       "service.proto:2:1: Expected top-level statement (e.g. \"message\").\n", ""},
      {"protoc 25.9", kEdition2023, kEditionsOn259, protocTooOld},
      {"protoc 25.9, an edition not in the table", "edition = '2099';\n", kEditionsOn259,
       "service.proto is written in edition 2099: " + protoc +
           " is too old for it: use a newer protoc: " + kNewerProtoc +
           "; or syntax = \"proto3\"\n"},
      {"protoc 31.1, edition 2024", edition2024,
       "service.proto: is a file using edition 2024, which is later than the protoc maximum "
       "supported edition 2023.",
       "service.proto is written in edition 2024: " + protoc +
           " is too old for it: protoc reads edition 2024 from release 32.0 on, protoc-gen-go "
           "from v1.36.9 and protoc-gen-go-grpc from v1.6.0" +
           kAllVersions + newerOnes(plugins) + "\n"},
      {"protoc 36.2 with protoc-gen-go 1.28.1", kEdition2023, kEditionsOn362,
       "service.proto is written in edition 2023: " + plugins +
           "/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on; "
           "protoc-gen-go --version prints the release at hand: go install "
           "google.golang.org/protobuf/cmd/protoc-gen-go@latest, with $(go env GOPATH)/bin "
           "before " +
           plugins + " on PATH; or syntax = \"proto3\"\n"},
      {"protoc 36.2 with protoc-gen-go-grpc 1.0", edition2024,
       "protoc-gen-go-grpc: invalid FileDescriptorProto \"service.proto\": proto: invalid "
       "syntax: \"editions\"\n--go-grpc_out: protoc-gen-go-grpc: Plugin failed with status code "
       "1.\n",
       "service.proto is written in edition 2024: " + plugins +
           "/protoc-gen-go-grpc is too old for it: protoc-gen-go-grpc reads it from v1.6.0 on; "
           "protoc-gen-go-grpc --version prints the release at hand" +
           kGrpcPackage + ": go "
           "install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with $(go env "
           "GOPATH)/bin before " +
           plugins + " on PATH; or syntax = \"proto3\"\n"},
      {"protoc 36.2 with protoc-gen-go 1.36.5 and protoc-gen-go-grpc 1.3.0", kEdition2023,
       "service.proto: is an editions file, but code generator protoc-gen-go-grpc hasn't been "
       "updated to support editions yet.  Please ask the owner of this code generator to add "
       "support or switch back to proto2/proto3.\n\nSee "
       "https://protobuf.dev/editions/overview/ for more information.--go-grpc_out: \n",
       "service.proto is written in edition 2023: " + plugins +
           "/protoc-gen-go-grpc is too old for it: protoc-gen-go-grpc reads it from v1.5.0 on; "
           "protoc-gen-go-grpc --version prints the release at hand" +
           kGrpcPackage + ": go "
           "install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with $(go env "
           "GOPATH)/bin before " +
           plugins + " on PATH; or syntax = \"proto3\"\n"},
      {"protoc 36.2 refusing a plug-in whose name only starts as protoc-gen-go", kEdition2023,
       "service.proto: is an editions file, but code generator protoc-gen-gofast hasn't been "
       "updated to support editions yet.  Please ask the owner of this code generator to add "
       "support or switch back to proto2/proto3.\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::writeFile(folder + "/service.proto", c.schema);
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

// Each release's words for a schema with proto3 optional fields.
const std::string kGopathWarning = "${GOPATH}/src: warning: directory does not exist.\n";
std::string optionalRefused(const std::string& plugin, bool newline) {
  return "service.proto: is a proto3 file that contains optional fields, but code generator " +
         plugin +
         " hasn't been updated to support optional fields in proto3. Please ask the owner of this "
         "code generator to support proto3 optional." +
         (newline ? "\n" : "") + "--" + (plugin == "protoc-gen-go" ? "go" : "go-grpc") + "_out: \n";
}
std::string optionalDisallowed(int line) {
  return "service.proto:" + std::to_string(line) +
         ":3: Explicit 'optional' labels are disallowed in the Proto3 syntax. To define "
         "'optional' fields in Proto3, simply remove the 'optional' label, as fields are "
         "'optional' by default.\n";
}
const std::string kOptionalOn312 =
    "service.proto: This file contains proto3 optional fields, but "
    "--experimental_allow_proto3_optional was not set.\n";

TEST_F(Hints, ProtoThreeOptionalThatTheProgramsAtHandCannotRead) {
  const std::string protoc = root / "usr/bin/protoc";
  putProgram(protoc);
  const std::string plugins = root / "usr/bin";
  putProgram(plugins + "/protoc-gen-go");
  putProgram(plugins + "/protoc-gen-go-grpc");
  place.protoc = protoc;
  place.path = plugins.c_str();
  const std::string protocTooOld =
      " has proto3 optional fields: " + protoc +
      " is too old for them: protoc reads them from release 3.15.0 on (from 3.12.0 only with "
      "--experimental_allow_proto3_optional, which drevik does not pass); protoc --version "
      "prints the release at hand: unpack a newer "
      "release's archive (https://github.com/protocolbuffers/protobuf/releases) into "
      "$HOME/.local, then export PATH=\"$HOME/.local/bin:$PATH\"; or declare the fields without "
      "optional\n";
  const std::string goTooOld =
      "service.proto has proto3 optional fields: " + plugins +
      "/protoc-gen-go is too old for them: protoc-gen-go reads them from v1.22.0 on; "
      "protoc-gen-go --version prints the release at hand: go install "
      "google.golang.org/protobuf/cmd/protoc-gen-go@latest, with $(go env GOPATH)/bin before " +
      plugins + " on PATH; or declare the fields without optional\n";
  const struct {
    const char* what;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"protoc 3.12.4", kGopathWarning + kOptionalOn312, "service.proto" + protocTooOld},
      {"protoc before 3.12, at each of two fields", optionalDisallowed(5) + optionalDisallowed(6),
       "service.proto" + protocTooOld},
      {"protoc 3.21 with the old API's protoc-gen-go 1.3.4, no newline after it",
       kGopathWarning + optionalRefused("protoc-gen-go", false), goTooOld},
      {"protoc 25.9 and 36.2 with the old API's protoc-gen-go 1.3.4",
       kGopathWarning + optionalRefused("protoc-gen-go", true), goTooOld},
      {"a protoc-gen-go-grpc that does not declare them",
       optionalRefused("protoc-gen-go-grpc", true),
       "service.proto has proto3 optional fields: " + plugins +
           "/protoc-gen-go-grpc is too old for them: protoc-gen-go-grpc reads them from v1.0.0 "
           "on; protoc-gen-go-grpc --version prints the release at hand" +
           kGrpcPackage + ": go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with $(go env "
           "GOPATH)/bin before " +
           plugins + " on PATH; or declare the fields without optional\n"},
      {"a plug-in of another name", optionalRefused("protoc-gen-gogo", true),
       "service.proto has proto3 optional fields: protoc-gen-gogo is too old for them: use a "
       "newer one, or declare the fields without optional\n"},
      {"protoc 3.12.4's words with no file before them", kOptionalOn312.substr(13), ""},
      {"the parser's words with no file before them",
       optionalDisallowed(5).substr(std::string("service.proto:5:3").size()), ""},
      {"a line that only mentions the words",
       "service.proto:3:1: Explicit 'optional' labels are disallowed in the Proto3 syntax, says "
       "the parser\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

// The protoc that ran is too old, and another further along PATH may
// not be: that one is named, with the order of PATH's folders.
TEST_F(Hints, AnotherProtocFurtherAlongPath) {
  const std::string old = root / "usr/bin/protoc";
  putProgram(old);
  ASSERT_EQ(::symlink("usr/bin", (root / "bin").c_str()), 0);
  put(root / "noexec/protoc", "", 0644);
  const std::string newer = home + "/.local/bin/protoc";
  putProgram(newer);
  place.protoc = old;
  const std::string later =
      root / "bin" + ":" + root / "usr/bin" + ":" + root / "noexec" + ":" + home + "/.local/bin";
  const std::string sameOnly = root / "bin" + ":" + root / "usr/bin";
  const std::string note = "; PATH has another protoc after it, " + newer + " (" + root / "bin" +
                           " comes ahead of " + home + "/.local/bin): if that one is newer, " +
                           "export PATH=\"" + home + "/.local/bin:$PATH\" runs it\n";
  const std::string optionalHint =
      "service.proto has proto3 optional fields: " + old +
      " is too old for them: protoc reads them from release 3.15.0 on (from 3.12.0 only with "
      "--experimental_allow_proto3_optional, which drevik does not pass); protoc --version "
      "prints the release at hand: unpack a newer "
      "release's archive (https://github.com/protocolbuffers/protobuf/releases) into "
      "$HOME/.local, then export PATH=\"$HOME/.local/bin:$PATH\"; or declare the fields without "
      "optional";
  const std::string editionsHint =
      "service.proto is written in edition 2023: " + old +
      " is too old for it: protoc reads edition 2023 from release 27.0 on, protoc-gen-go from "
      "v1.34.0 and protoc-gen-go-grpc from v1.5.0" +
      kAllVersions + ": for newer ones, " + kNewerProtoc +
      ", and go install google.golang.org/protobuf/cmd/protoc-gen-go@latest and go install "
      "google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest; or syntax = \"proto3\"";
  testing_support::writeFile(folder + "/service.proto", kEdition2023);
  const struct {
    const char* what;
    std::string path;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"proto3 optional", later, kOptionalOn312, optionalHint + note},
      {"editions", later, kEditionsOn259, editionsHint + note},
      {"only links to the same binary", sameOnly, kOptionalOn312, optionalHint + "\n"},
      {"a plug-in too old: not protoc's to mend", later, optionalRefused("protoc-gen-go", true),
       "service.proto has proto3 optional fields: protoc-gen-go is too old for them: "
       "protoc-gen-go reads them from v1.22.0 on; protoc-gen-go --version prints the release at "
       "hand: go install "
       "google.golang.org/protobuf/cmd/protoc-gen-go@latest; or declare the fields without "
       "optional\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place.path = c.path.c_str();
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }

  // A relative entry is looked up from the call's folder, as protoc was,
  // and the hint for an edition it does not know names the later protoc
  // too.
  const std::string tools = folder + "/tools/bin";
  putProgram(tools + "/protoc");
  const std::string relative = root / "usr/bin" + ":tools/bin";
  place.path = relative.c_str();
  const std::string relativeNote = "; PATH has another protoc after it, " + tools + "/protoc (" +
                                   root / "usr/bin" + " comes ahead of " + tools +
                                   "): if that one is newer, export PATH=\"" + tools +
                                   ":$PATH\" runs it\n";
  EXPECT_EQ(hintFor(kOptionalOn312), optionalHint + relativeNote);
  place.path = later.c_str();
  testing_support::writeFile(folder + "/service.proto", "edition = \"2099\";\n");
  EXPECT_EQ(hintFor(kEditionsOn259),
            "service.proto is written in edition 2099: " + old +
                " is too old for it: use a newer protoc: unpack a newer release's archive "
                "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, then "
                "export PATH=\"$HOME/.local/bin:$PATH\"; or syntax = \"proto3\"" +
                note);
}

// Whether `hint` is lines that each end with a newline and hold no other
// byte below 0x20, nor 0x7f.
bool onlyVisibleBytes(const std::string& hint) {
  for (std::size_t i = 0; i < hint.size(); ++i) {
    const auto byte = static_cast<unsigned char>(hint[i]);
    if ((byte < 0x20 && hint[i] != '\n') || byte == 0x7f) {
      return false;
    }
  }
  return hint.empty() || hint.back() == '\n';
}

// A name from outside, from the folder to a name in protoc's words, goes
// into the hint with its control bytes shown, which would otherwise take
// the cursor back over the hint, end its line or colour the terminal;
// the hint's own lines still end as lines.
TEST_F(Hints, ControlBytesFromOutsideAreShownVisibly) {
  // Bytes a line of protoc's words can hold, and a newline beside them.
  const std::string inLine = "a\x1b[2K\r\tb\x7f";
  const std::string inLineShown = "a\\x1b[2K\\r\\tb\\x7f";
  const std::string odd = root / ("d\n" + inLine);
  const std::string oddShown = root / ("d\\n" + inLineShown);
  const std::string old = root / "usr/bin/protoc";
  putProgram(old);
  putProgram(odd + "/protoc");
  putProgram(odd + "/go/protoc-gen-go");
  putProgram(odd + "/go/protoc-gen-go-grpc");
  const std::string empty = root / "empty";
  makeDirs(empty);
  const std::string file = "types/" + inLine + ".proto";
  const std::string fileShown = "types/" + inLineShown + ".proto";
  const std::string oddPath = root / "usr/bin:" + odd;
  const std::string oddPlugins = odd + "/go";
  const struct {
    const char* what;
    std::string schema;
    std::string stderrText;
    std::string folder;
    std::string protoc;
    const char* path;
    const char* gobin;
    std::string expected;
  } cases[] = {
      {"the folder", "", kNoSchema, odd, "", nullptr, nullptr,
       "there is no service.proto in " + oddShown + ": run drevik in the folder that holds it\n"},
      {"an import named in protoc's words", "", file + ": File not found.\n", folder, "", nullptr,
       nullptr,
       fileShown + " was not found: imports are looked up below " + folder +
           ", never above it, and ${GOPATH} is not expanded; it was looked for as " + folder + "/" +
           fileShown + "\n"},
      {"a file without go_package", "", noGoPackage(file), folder, "", nullptr, nullptr,
       fileShown +
           " has no go_package option, which the Go plug-ins need in each file that "
           "service.proto imports: add option go_package = \"<import path>\"; to " +
           fileShown +
           ", the Go import path of the package that holds its generated code; for a file you do "
           "not own, that code comes from its owner, and so does the option\n"},
      {"the edition the schema declares, and the protoc that ran",
       "edition = \"" + inLine + "\";\n", kEditionsOn259, folder, odd + "/protoc", nullptr, nullptr,
       "service.proto is written in edition " + inLineShown + ": " + oddShown +
           "/protoc is too old for it: use a newer protoc: unpack a newer release's archive "
           "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, then export "
           "PATH=\"$HOME/.local/bin:$PATH\"; or syntax = \"proto3\"\n"},
      {"a later protoc along PATH", kEdition2023, kEditionsOn259, folder, old, oddPath.c_str(),
       nullptr,
       "service.proto is written in edition 2023: " + old +
           " is too old for it: protoc reads edition 2023 from release 27.0 on, protoc-gen-go "
           "from v1.34.0 and protoc-gen-go-grpc from v1.5.0" +
           kAllVersions + ": for newer ones, unpack a newer release's archive "
           "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, then export "
           "PATH=\"$HOME/.local/bin:$PATH\", and go install "
           "google.golang.org/protobuf/cmd/protoc-gen-go@latest and go install "
           "google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest; or syntax = \"proto3\"; PATH "
           "has another protoc after it, " +
           oddShown + "/protoc (" + root / "usr/bin" + " comes ahead of " + oddShown +
           "): if that one is newer, export PATH=\"" + oddShown + ":$PATH\" runs it\n"},
      {"a plug-in on PATH", "", kPluginMissing, folder, "", oddPlugins.c_str(), nullptr,
       "protoc-gen-go is on PATH as " + oddShown +
           "/go/protoc-gen-go, but protoc could not run it\n"},
      {"plug-ins in GOBIN", "", kPluginMissing, folder, "", empty.c_str(), oddPlugins.c_str(),
       "protoc-gen-go and protoc-gen-go-grpc are in " + oddShown +
           "/go, which is not on PATH: export PATH=\"$PATH:" + oddShown + "/go\"\n"},
      {"the folders of the protoc that ran", "",
       "google/protobuf/timestamp.proto: File not found.\n", folder, odd + "/protoc", nullptr,
       nullptr,
       "google/protobuf/timestamp.proto is one of the well-known types, which come with protoc's "
       "include files: " +
           oddShown + "/protoc looks for them in " + oddShown + ", " + oddShown + "/include and " +
           root / "include" +
           ", and none has them: in the folder the same protoc release was unpacked into, mkdir "
           "-p " +
           root / "include && cp -r include/google " + root / "include/\n"},
      {"a file and a plug-in named in protoc's words", "",
       file + ": is a proto3 file that contains optional fields, but code generator protoc-gen-" +
           inLine +
           " hasn't been updated to support optional fields in proto3. Please ask the owner of "
           "this code generator to support proto3 optional.\n",
       folder, "", nullptr, nullptr,
       fileShown + " has proto3 optional fields: protoc-gen-" + inLineShown +
           " is too old for them: use a newer one, or declare the fields without optional\n"},
      {"a plug-in too old, by its folder on PATH", kEdition2023, kEditionsOn362, folder, "",
       oddPlugins.c_str(), nullptr,
       "service.proto is written in edition 2023: " + oddShown +
           "/go/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on; "
           "protoc-gen-go --version prints the release at hand: go install "
           "google.golang.org/protobuf/cmd/protoc-gen-go@latest, with $(go env "
           "GOPATH)/bin before " +
           oddShown + "/go on PATH; or syntax = \"proto3\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::writeFile(folder + "/service.proto", c.schema);
    place.folder = c.folder;
    place.protoc = c.protoc;
    place.path = c.path;
    place.gobin = c.gobin;
    const std::string hint = hintFor(c.stderrText);
    EXPECT_EQ(hint, c.expected);
    EXPECT_TRUE(onlyVisibleBytes(hint)) << hint;
  }
  Error lookup;
  lookup.step = Error::Step::lookup;
  place.protocFolders = {odd};
  EXPECT_EQ(drevik::protoc::protocHint(lookup, place),
            "protoc is in " + oddShown + ", which is not on PATH: export PATH=\"" + oddShown +
                ":$PATH\"\n");
}

// A "#!" line that ends in a carriage return names an interpreter whose
// name ends in one: the script has Windows line endings, whatever the
// interpreter; any other missing interpreter, or another failure to
// start, is not that.
TEST_F(Hints, InterpreterEndingInACarriageReturnIsAWindowsLineEnding) {
  place.protoc = root / "bin/protoc";
  const std::string mend = place.protoc +
                           " has Windows line endings: the \\r that ends its \"#!\" line is taken "
                           "for part of the interpreter's name; sed -i 's/\\r$//' " +
                           place.protoc + " takes them out\n";
  const std::string missing = ": No such file or directory";
  const struct {
    const char* what;
    int errnum;
    std::string description;
    std::string expected;
  } cases[] = {
      {"/bin/sh", ENOENT, "cannot start bin/protoc: its interpreter /bin/sh\\r" + missing, mend},
      {"env's", ENOENT, "cannot start bin/protoc: its interpreter /usr/bin/env\\r" + missing, mend},
      {"an interpreter that is missing", ENOENT,
       "cannot start bin/protoc: its interpreter /nonexistent/sh" + missing, ""},
      {"a carriage return inside the name", ENOENT,
       "cannot start bin/protoc: its interpreter /bin/s\\rh" + missing, ""},
      {"a path that ends in one", ENOENT, "cannot start bin/protoc\\r" + missing, ""},
      {"not a program", ENOEXEC, "cannot start bin/protoc: Exec format error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e;
    e.step = Error::Step::start;
    e.errnum = c.errnum;
    e.description = c.description;
    EXPECT_EQ(drevik::protoc::protocHint(e, place), c.expected);
  }
}

TEST(DeclaredEdition, FirstStatementOnly) {
  const struct {
    std::string schema;
    std::optional<std::string> edition;
  } cases[] = {
      {"edition = \"2023\";", "2023"},
      {"  edition='2024' ;\nmessage A {}", "2024"},
      {"// c\n/* d\n */\nedition\n=\n\"2023\";", "2023"},
      {"syntax = \"proto3\";\nedition = \"2023\";", std::nullopt},
      {"editions = \"2023\";", std::nullopt},
      {"edition = 2023;", std::nullopt},
      {"edition = \"2023", std::nullopt},
      {"/* never closed edition = \"2023\";", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drevik::protoc::declaredEdition(c.schema), c.edition) << c.schema;
  }
}

TEST_F(Hints, ProtocNotOnPath) {
  Error e;
  e.step = Error::Step::lookup;
  const std::string installHint =
      "protoc comes with the Protocol Buffers compiler: on Debian, apt-get install "
      "protobuf-compiler\nor unpack protoc's release archive "
      "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, which puts "
      "bin/protoc beside include/, then export PATH=\"$HOME/.local/bin:$PATH\", ahead of the "
      "rest of PATH, where Debian's protoc may already be: its Go plug-ins bring it along\n";
  EXPECT_EQ(drevik::protoc::protocHint(e, place), installHint);
  putProgram(root / "usr/local/bin/protoc");
  EXPECT_EQ(drevik::protoc::protocHint(e, place), "protoc is in " + root / "usr/local/bin" +
                                                      ", which is not on PATH: export PATH=\"" +
                                                      root / "usr/local/bin:$PATH\"\n");
  putProgram(home + "/.local/bin/protoc");
  EXPECT_EQ(drevik::protoc::protocHint(e, place),
            "protoc is in " + home + "/.local/bin, which is not on PATH: export PATH=\"" + home +
                "/.local/bin:$PATH\"\n");
}

TEST(DefaultProtocFolders, HomeFirstWhenSet) {
  using V = std::vector<std::string>;
  EXPECT_EQ(drevik::protoc::defaultProtocFolders("/home/me"),
            (V{"/home/me/.local/bin", "/home/me/bin", "/usr/local/bin"}));
  EXPECT_EQ(drevik::protoc::defaultProtocFolders(nullptr), V{"/usr/local/bin"});
  EXPECT_EQ(drevik::protoc::defaultProtocFolders(""), V{"/usr/local/bin"});
}

}  // namespace

// Through the library: the folder as given, and the protoc found on PATH.
class HintsThroughTheLibrary : public ::testing::Test {
 protected:
  TempDir bin;
  TempDir root;
  ScopedEnv path{"PATH", bin.path().c_str()};
  ScopedEnv exitStatus{"FAKE_PROTOC_EXIT", "1"};
};

TEST_F(HintsThroughTheLibrary, RelativeFolderIsNamedAbsolute) {
  ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0);
  const ScopedEnv diagnostics("FAKE_PROTOC_STDERR", kNoSchema.c_str());
  char name[] = "drevik-relative-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const drevik::Outcome e = drevik::GenerateProtos(name);
  ::rmdir(name);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->hint, std::string("there is no service.proto in ") + cwd + "/" + name +
                         ": run drevik in the folder that holds it\n");
}

// A service.proto that is no regular file is never read for the hint,
// which then waits on nothing, and the call returns: a FIFO that a
// generator fed once and protoc read, one never fed, a directory. A call
// that waits on the FIFO is let go by a writer that comes and goes.
TEST_F(HintsThroughTheLibrary, SchemaThatIsNoRegularFileNeverHoldsTheCall) {
  ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0);
  const std::string schema = root / "service.proto";
  const std::string copy = root / "schema";
  const std::string edition = "edition = \"2023\";\n";
  const std::string on321 = editionsOn321(1);
  const ScopedEnv diagnostics("FAKE_PROTOC_STDERR", on321.c_str());
  const struct {
    const char* what;
    bool fifo;
    bool fed;
  } cases[] = {
      {"a FIFO fed once, read by protoc", true, true},
      {"a FIFO never fed", true, false},
      {"a directory", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(copy.c_str());
    ::unlink(schema.c_str());
    ::rmdir(schema.c_str());
    ASSERT_EQ(c.fifo ? ::mkfifo(schema.c_str(), 0644) : ::mkdir(schema.c_str(), 0755), 0);
    const ScopedEnv read("FAKE_PROTOC_READ_SCHEMA", c.fed ? copy.c_str() : nullptr);
    std::thread feeder = c.fed ? testing_support::feedFifo(schema, edition) : std::thread();
    std::future<drevik::Outcome> call =
        std::async(std::launch::async, [&] { return drevik::GenerateProtos(root.path()); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call still waited after 10 s";
      while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        testing_support::releaseFifo(schema);
      }
    }
    const drevik::Outcome e = call.get();
    if (feeder.joinable()) {
      feeder.join();
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->step, Error::Step::exit);
    EXPECT_EQ(e->diagnostics, on321);
    EXPECT_EQ(e->hint, "");
    if (c.fed) {
      EXPECT_EQ(testing_support::readFile(copy), edition);
    }
  }
}

// Nor is a device: a terminal with an edition line typed and waiting.
TEST_F(HintsThroughTheLibrary, SchemaOnATerminalIsNeverRead) {
  const testing_support::Terminal terminal;
  if (terminal.path().empty()) {
    GTEST_SKIP() << "no pseudo-terminal can be had here";
  }
  ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "protoc").c_str()), 0);
  ASSERT_EQ(::symlink(terminal.path().c_str(), (root / "service.proto").c_str()), 0);
  terminal.type("edition = \"2023\";\n");
  const std::string on321 = editionsOn321(1);
  const ScopedEnv diagnostics("FAKE_PROTOC_STDERR", on321.c_str());
  std::future<drevik::Outcome> call =
      std::async(std::launch::async, [&] { return drevik::GenerateProtos(root.path()); });
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waited after 10 s";
    while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      terminal.type("\x04");  // the end of the input, at the start of a line
    }
  }
  const drevik::Outcome e = call.get();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->hint, "");
}

// A protoc script saved with Windows line endings: the one line names
// its interpreter with the carriage return shown, and the hint says how
// to take the carriage returns out, of the file the link on PATH leads to.
TEST_F(HintsThroughTheLibrary, ScriptWithWindowsLineEndingsIsNamedSo) {
  const std::string script = root / "opt/protoc";
  put(script, "#!/bin/sh\r\nexit 0\r\n", 0755);
  ASSERT_EQ(::symlink(script.c_str(), (bin / "protoc").c_str()), 0);
  const drevik::Outcome e = drevik::GenerateProtos(root.path());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->step, Error::Step::start);
  EXPECT_EQ(e->description, "cannot start " + bin / "protoc" +
                                ": its interpreter /bin/sh\\r: No such file or directory");
  EXPECT_EQ(e->hint, script +
                         " has Windows line endings: the \\r that ends its \"#!\" line is taken "
                         "for part of the interpreter's name; sed -i 's/\\r$//' " +
                         script + " takes them out\n");
}

// A link on PATH to a binary copied out of its release: protoc looks for
// its include files beside the binary, not beside the link.
TEST_F(HintsThroughTheLibrary, WellKnownTypesHintNamesTheLinkedBinarysFolders) {
  const std::string lone = root / "opt/bin/protoc";
  put(lone, testing_support::readFile(FAKE_PROTOC), 0755);
  ASSERT_EQ(::symlink(lone.c_str(), (bin / "protoc").c_str()), 0);
  const ScopedEnv diagnostics("FAKE_PROTOC_STDERR", kTimestampMissing.c_str());
  const drevik::Outcome e = drevik::GenerateProtos(root.path());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->hint,
            "google/protobuf/timestamp.proto is one of the well-known types, which come with "
            "protoc's include files: " +
                lone + " looks for them in " + root / "opt/bin, " + root / "opt/bin/include and " +
                root /
                    "opt/include, and none has them: in the folder the same protoc release was "
                    "unpacked into, mkdir -p " +
                root / "opt/include && cp -r include/google " + root / "opt/include/\n");
}

// --- Hints that must not be given, or given once, or name the right place.
// Each case here is one a small slip in the matching would get wrong.
namespace {

// `path` relative to the working directory, however deep that is.
std::string relativeToHere(const std::string& path) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return path;
  }
  std::string up;
  for (const char* c = cwd; *c != '\0'; ++c) {
    up += *c == '/' && c[1] != '\0' ? "../" : "";
  }
  return (up.empty() ? "./" : up) + path.substr(1);
}

TEST_F(Hints, EditionsHintOnlyForItsOwnWordsAndOnce) {
  putEditionsPrograms();
  const std::string& plugins = editionsPlugins;
  const std::string& protocTooOld = protocTooOldFor2023;
  const std::string goTooOld =
      "service.proto is written in edition 2023: " + plugins +
      "/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on; protoc-gen-go "
      "--version prints the release at hand: go install "
      "google.golang.org/protobuf/cmd/protoc-gen-go@latest, with $(go env GOPATH)/bin before " +
      plugins + " on PATH; or syntax = \"proto3\"\n";
  const struct {
    const char* what;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"protoc 25.9's line twice", kEditionsOn259 + kEditionsOn259, protocTooOld},
      {"both plug-ins' lines: the first one's hint alone",
       kEditionsOn362 +
           "protoc-gen-go-grpc: invalid FileDescriptorProto \"service.proto\": proto: invalid "
           "syntax: \"editions\"\n",
       goTooOld},
      {"protoc 3.21's line twice", editionsOn321(1) + editionsOn321(1), protocTooOld},
      {"the start of protoc 31.1's words, another ending",
       "service.proto: is a file using edition 2023, which has an unknown feature.\n", ""},
      {"a real syntax error in an edition schema", "service.proto:4:13: Expected \";\".\n", ""},
      {"a real syntax error of another file",
       "other.proto:1:1: Expected top-level statement "
       "(e.g. \"message\").\n",
       ""},
  };
  testing_support::writeFile(folder + "/service.proto", kEdition2023);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

// protoc takes the first of its include folders that holds
// descriptor.proto, and so must the hint.
TEST_F(Hints, WellKnownTypesOfTheFirstIncludeFolderThatHoldsThem) {
  const std::string release = root / "release";
  putProgram(release + "/bin/protoc");
  for (const std::string& dir : {release + "/bin/include", release + "/include"}) {
    put(dir + "/google/protobuf/descriptor.proto");
  }
  place.protoc = release + "/bin/protoc";
  EXPECT_EQ(hintFor("google/protobuf/missing.proto: File not found.\n"),
            "google/protobuf/missing.proto is not among the well-known types in " + release +
                "/bin/include, the include folder of " + release + "/bin/protoc: check its name\n");
}

// A relative PATH entry is protoc's, below the folder: the hint names it
// whole. A relative GOPATH entry is none of Go's, even where it leads to
// a plug-in from here.
TEST_F(Hints, RelativeEntriesOfPathAndGopath) {
  const std::string relativeBin = "tools/bin";
  putProgram(folder + "/" + relativeBin + "/protoc-gen-go");
  putProgram(folder + "/" + relativeBin + "/protoc-gen-go-grpc");
  place.path = relativeBin.c_str();
  EXPECT_EQ(hintFor(kPluginMissing), "protoc-gen-go is on PATH as " + folder + "/" + relativeBin +
                                         "/protoc-gen-go, but protoc could not run it\n");

  const std::string gopath = root / "gopath";
  putProgram(gopath + "/bin/protoc-gen-go");
  const std::string relativeGopath = relativeToHere(gopath);
  ASSERT_NE(relativeGopath.front(), '/');
  ASSERT_TRUE(testing_support::exists(relativeGopath + "/bin/protoc-gen-go")) << relativeGopath;
  const std::string onPath = root / "onpath";
  putProgram(onPath + "/protoc-gen-go-grpc");
  place.path = onPath.c_str();
  place.gopath = relativeGopath.c_str();
  EXPECT_EQ(hintFor(kPluginMissing),
            "protoc-gen-go is not installed: on Debian, apt-get install protoc-gen-go; with Go, go "
            "install google.golang.org/protobuf/cmd/protoc-gen-go@latest, then export "
            "PATH=\"$PATH:$(go env GOPATH)/bin\"\n");
}

}  // namespace

// --- A module of several folders, each a drevik package of its own.
namespace {

// protoc-gen-go 1.28.1 and 1.25 (and protoc-gen-go-grpc 1.0, through the
// same protogen), the two files in the order of a Go map: either.
std::string inconsistentNames(const std::string& a, const std::string& fa, const std::string& b,
                              const std::string& fb, const std::string& plugin = "protoc-gen-go") {
  return plugin + ": Go package \"./\" has inconsistent names " + a + " (" + fa + ") and " + b +
         " (" + fb + ")\n--go_out: " + plugin + ": Plugin failed with status code 1.\n";
}

std::string notFound(const std::string& file) {
  return file + ": File not found.\nservice.proto:3:1: Import \"" + file +
         "\" was not found or had errors.\nservice.proto:5:17: \"clock.NowReply\" is not "
         "defined.\n";
}

std::string above(const std::string& file) {
  return file +
         ": Backslashes, consecutive slashes, \".\", or \"..\" are not allowed in the virtual "
         "path\nservice.proto:3:1: Import \"" +
         file + "\" was not found or had errors.\n";
}

const std::string kFacts =
    "the schema of another folder: drevik compiles each folder's service.proto with only that "
    "folder on protoc's import path, and writes Go code for that file alone, so one drevik "
    "package cannot import another's schema\n";
const std::string kLayouts =
    "what works: the messages and services both use in one service.proto, whose Go package the "
    "other Go package imports; or the messages this one needs copied into this service.proto";
const std::string kOneProgramEach =
    ", in Go programs that link only one of the two packages (each registers its schema as "
    "service.proto, and protobuf-go stops a program that registers one file twice)";
const std::string kProtocItself =
    "protoc -I . --go_out=. --go_opt=paths=source_relative --go-grpc_out=. "
    "--go-grpc_opt=paths=source_relative ";

class Packages : public Hints {
 protected:
  void SetUp() override {
    Hints::SetUp();
    put(shop + "/go.mod", "// The shop.\nmodule   \"example.com/shop\" // its path\n\ngo 1.19\n");
    put(shop + "/clock/service.proto");
    place.folder = orders;
  }
  // The hint for service.proto in orders/ importing `file`, which is
  // `found`, made by protoc in `top` as `fromTop`, linked by `link`.
  [[nodiscard]] std::string schemaHint(const std::string& file, const std::string& found,
                                       const std::string& importPath, const std::string& top,
                                       const std::string& fromTop, const std::string& link) const {
    std::string hint = file + " is " + found + ", " + kFacts + kLayouts + kOneProgramEach +
                       "\nor give " + found + " option go_package = \"" + importPath +
                       "\"; and make its Go code with protoc itself instead of drevik, in " + top +
                       ": " + kProtocItself + fromTop;
    if (!link.empty()) {
      hint += "; then import it as \"" + fromTop + "\", with its folder linked in here: " + link;
    }
    return hint + "\n";
  }

  std::string shop = root / "src/shop";
  std::string orders = shop + "/orders";
};

TEST_F(Packages, AnImportOfAnotherFoldersSchemaGetsOneHintInEachForm) {
  put(shop + "/api/clock/service.proto");
  put(orders + "/nested/clock/service.proto");
  put(root / "src/common.proto");
  const std::string sibling =
      kLayouts + kOneProgramEach + "\nor give " + shop +
      "/clock/service.proto option go_package = \"example.com/shop/clock\"; and make its Go code "
      "with protoc itself instead of drevik, in " +
      shop + ": " + kProtocItself +
      "clock/service.proto; then import it as \"clock/service.proto\", with its folder linked in "
      "here: ln -s ../clock " +
      orders + "/clock\n";
  const struct {
    const char* what;
    std::string folder;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"from the folder above", orders, notFound("clock/service.proto"),
       "clock/service.proto is " + shop + "/clock/service.proto, " + kFacts + sibling},
      {"with ..", orders, above("../clock/service.proto"),
       "../clock/service.proto is " + shop + "/clock/service.proto, " + kFacts + sibling},
      {"with .. from a deeper folder", orders + "/nested",
       above("../../clock/./service.proto"),
       schemaHint("../../clock/./service.proto", shop + "/clock/service.proto",
                  "example.com/shop/clock", shop, "clock/service.proto",
                  "ln -s ../../clock " + orders + "/nested/clock")},
      {"two folders up", orders + "/nested", notFound("api/clock/service.proto"),
       schemaHint("api/clock/service.proto", shop + "/api/clock/service.proto",
                  "example.com/shop/api/clock", shop, "api/clock/service.proto",
                  "ln -s ../../api " + orders + "/nested/api")},
      {"a nested copy with the folder's own go_package \"./\"", orders + "/nested",
       inconsistentNames("clock", "clock/service.proto", "orders", "service.proto"),
       schemaHint("clock/service.proto", orders + "/nested/clock/service.proto",
                  "example.com/shop/orders/nested/clock", orders + "/nested",
                  "clock/service.proto", "")},
      {"the same, the files the other way round, from both plug-ins", orders + "/nested",
       inconsistentNames("orders", "service.proto", "clock", "clock/service.proto") +
           inconsistentNames("orders", "service.proto", "clock", "clock/service.proto",
                             "protoc-gen-go-grpc"),
       schemaHint("clock/service.proto", orders + "/nested/clock/service.proto",
                  "example.com/shop/orders/nested/clock", orders + "/nested",
                  "clock/service.proto", "")},
      {"a file of another name, outside the module", orders, notFound("common.proto"),
       "common.proto is " + root / "src/common.proto" +
           ", a file of another folder: drevik compiles each folder's service.proto with only "
           "that folder on protoc's import path, and writes Go code for that file alone, so one "
           "drevik package cannot import another's schema\n" +
           kLayouts + "\nor give " + root / "src/common.proto" +
           " option go_package = \"<its Go import path>\"; and make its Go code with protoc "
           "itself instead of drevik, in " +
           root / "src" + ": " + kProtocItself +
           "common.proto; then import it as \"common.proto\", with its folder linked in here: ln "
           "-s ../../common.proto " +
           orders + "/common.proto\n"},
      {"from the folder above, the folder named with a trailing slash", orders + "/",
       notFound("clock/service.proto"),
       "clock/service.proto is " + shop + "/clock/service.proto, " + kFacts + sibling},
      {"with .. that stays in the folder: protoc's own words", orders + "/nested",
       above("clock/../clock/service.proto"),
       "clock/../clock/service.proto was not found: imports are looked up below " + orders +
           "/nested, never above it, and ${GOPATH} is not expanded\n"},
      {"found nowhere", orders, notFound("clock/other.proto"),
       "clock/other.proto was not found: imports are looked up below " + orders +
           ", never above it, and ${GOPATH} is not expanded; it was looked for as " + orders +
           "/clock/other.proto\n"},
      {"with .. to nothing", orders, above("../clock/other.proto"),
       "../clock/other.proto was not found: imports are looked up below " + orders +
           ", never above it, and ${GOPATH} is not expanded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place.folder = c.folder;
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

// A folder named as a file, a folder's own name and a missing go.mod:
// only a file found counts, and the import path is then not known.
TEST_F(Packages, OnlyAFileFoundCounts) {
  makeDirs(shop + "/types.proto");
  place.folder = orders;
  EXPECT_EQ(hintFor(notFound("types.proto")),
            "types.proto was not found: imports are looked up below " + orders +
                ", never above it, and ${GOPATH} is not expanded; it was looked for as " + orders +
                "/types.proto\n");
  ::unlink((shop + "/go.mod").c_str());
  EXPECT_EQ(hintFor(notFound("clock/service.proto")),
            schemaHint("clock/service.proto", shop + "/clock/service.proto",
                       "<its Go import path>", shop, "clock/service.proto",
                       "ln -s ../clock " + orders + "/clock"));
}

TEST_F(Packages, InconsistentNamesOfAnotherFile) {
  const std::string typesHint =
      "protoc-gen-go takes types/money.proto and service.proto for one Go package, \"./\", which "
      "types/money.proto names types and service.proto names orders: give types/money.proto the "
      "go_package of its own Go package, option go_package = \"example.com/shop/orders/types\";, "
      "and make its Go code with protoc itself, as drevik makes code for service.proto alone: in " +
      orders + ", " + kProtocItself + "types/money.proto\n";
  const struct {
    const char* what;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"below the folder", inconsistentNames("types", "types/money.proto", "orders", "service.proto"),
       typesHint},
      {"the other way round",
       inconsistentNames("orders", "service.proto", "types", "types/money.proto"), typesHint},
      {"beside service.proto: the same package",
       inconsistentNames("money", "money.proto", "orders", "service.proto", "protoc-gen-go-grpc"),
       "protoc-gen-go-grpc takes money.proto and service.proto for one Go package, \"./\", which "
       "money.proto names money and service.proto names orders: give money.proto the same name, "
       "option go_package = \"./;orders\";, and make its Go code with protoc itself, as drevik "
       "makes code for service.proto alone: in " +
           orders + ", " + kProtocItself + "money.proto\n"},
      {"another program's words",
       inconsistentNames("types", "types/money.proto", "orders", "service.proto", "protoc-gen-gogo"),
       ""},
      {"cut short",
       "protoc-gen-go: Go package \"./\" has inconsistent names types (types/money.proto)\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

// --- A plug-in on PATH that protoc cannot run, and why.

// A 64-bit little-endian ELF header for `machine`, with a program header
// naming `loader` where it is not empty.
std::string elfFile(std::uint16_t machine, const std::string& loader) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = machine;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = loader.empty() ? 0 : 1;
  Elf64_Phdr interp{};
  interp.p_type = PT_INTERP;
  interp.p_offset = sizeof header + sizeof interp;
  interp.p_filesz = loader.size() + 1;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  if (!loader.empty()) {
    bytes.append(reinterpret_cast<const char*>(&interp), sizeof interp);
    bytes += loader;
    bytes += '\0';
  }
  return bytes;
}

TEST_F(Hints, APluginOnPathThatCannotRunIsNamedWithTheReason) {
  const std::string bin = root / "bin";
  const std::string go = bin + "/protoc-gen-go";
  const std::string grpc = bin + "/protoc-gen-go-grpc";
  const std::string loader = root / "lib/ld-linux-x86-64.so.2";
  put(loader, "", 0755);
  put(root / "lib/noexec-sh", "", 0644);
  const std::string failedGrpc =
      grpc + ": 1: Syntax error: \"(\" unexpected\n--go-grpc_out: protoc-gen-go-grpc: Plugin "
             "failed with status code 2.\n";
  const struct {
    const char* what;
    std::string goText;
    int goMode;
    std::string grpcText;
    int grpcMode;
    std::string stderrText;
    std::string expected;
  } cases[] = {
      {"no execute bit, not the one protoc named", "#!/bin/sh\n", 0755, "#!/bin/sh\n", 0644,
       kPluginMissing,
       "protoc-gen-go is on PATH as " + go + ", but protoc could not run it\nprotoc-gen-go-grpc "
       "is on PATH as " + grpc + ", but it is not executable: chmod +x " + grpc + "\n"},
      {"no execute bit, the one protoc named", "#!/bin/sh\n", 0755, "#!/bin/sh\n", 0644,
       kGrpcPluginMissing,
       "protoc-gen-go-grpc is on PATH as " + grpc + ", but it is not executable: chmod +x " +
           grpc + "\n"},
      {"its interpreter missing", "#!/nonexistent/python3 -u\n", 0755, "#!/bin/sh\n", 0755,
       kPluginMissing,
       "protoc-gen-go is on PATH as " + go +
           ", but its interpreter /nonexistent/python3 is missing\n"},
      {"Windows line ends", "#!/bin/sh\r\necho\r\n", 0755, "#!/bin/sh\n", 0755, kPluginMissing,
       "protoc-gen-go is on PATH as " + go +
           ", but its first line ends in a carriage return, which the kernel takes for part of "
           "its interpreter's name: sed -i 's/\\r$//' " +
           go + "\n"},
      {"its interpreter not executable", "#! " + root / "lib/noexec-sh" + "\n", 0755,
       "#!/bin/sh\n", 0755, kPluginMissing,
       "protoc-gen-go is on PATH as " + go + ", but its interpreter " + root / "lib/noexec-sh" +
           " is not executable\n"},
      {"its dynamic loader missing", elfFile(EM_X86_64, "/nonexistent/ld-x86-64.so.2"), 0755,
       "#!/bin/sh\n", 0755, kPluginMissing,
       "protoc-gen-go is on PATH as " + go +
           ", but its dynamic loader /nonexistent/ld-x86-64.so.2 is missing: it was built for "
           "another system\n"},
      {"its dynamic loader there", elfFile(EM_X86_64, loader), 0755, "#!/bin/sh\n", 0755,
       kPluginMissing, "protoc-gen-go is on PATH as " + go + ", but protoc could not run it\n"},
      {"a program for another machine, which /bin/sh then failed to read", "#!/bin/sh\n", 0755,
       elfFile(EM_AARCH64, "/lib/ld-linux-aarch64.so.1"), 0755, failedGrpc,
       "protoc-gen-go-grpc is on PATH as " + grpc +
           ", but it is not a program for this machine: it was built for arm64, and this one is "
           "x86-64\n"},
      {"a program for this machine that failed by itself", "#!/bin/sh\n", 0755,
       elfFile(EM_X86_64, ""), 0755, failedGrpc, ""},
      {"a script run through env whose program is not on PATH", "#!/usr/bin/env no-such-python\n",
       0755, "#!/bin/sh\n", 0755,
       "/usr/bin/env: \xe2\x80\x98no-such-python\xe2\x80\x99: No such file or directory\n--go_out: "
       "protoc-gen-go: Plugin failed with status code 127.\n",
       "protoc-gen-go is on PATH as " + go +
           ", but its interpreter no-such-python, which /usr/bin/env looks for on PATH, is not on "
           "PATH\n"},
      {"a plug-in of another name failed", "#!/bin/sh\n", 0755, "#!/bin/sh\n", 0755,
       "--gogo_out: protoc-gen-gogo: Plugin failed with status code 1.\n", ""},
  };
  place.path = bin.c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(go, c.goText, c.goMode);
    put(grpc, c.grpcText, c.grpcMode);
    ASSERT_EQ(::chmod(go.c_str(), c.goMode), 0);
    ASSERT_EQ(::chmod(grpc.c_str(), c.grpcMode), 0);
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
  }
}

}  // namespace
