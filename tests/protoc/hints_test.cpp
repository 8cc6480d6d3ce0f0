// The hints against protoc's and its plug-ins' own words, as protoc 3.21
// (Debian 12), 25.9 and 36.2 wrote them with Debian's protoc-gen-go
// 1.28.1 and protoc-gen-go-grpc 1.33, and Debian 11's protoc 3.12.4,
// protoc-gen-go 1.25 and the old API's protoc-gen-go 1.3.4 (protoc before
// 3.12 as its source has it), in a layout of folders made for each case.
#include "protoc/hints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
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
      "v1.34.0 and protoc-gen-go-grpc from v1.5.0; use newer ones, or syntax = \"proto3\"\n";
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
           " is too old for it: use a newer protoc, or syntax = \"proto3\"\n"},
      {"protoc 31.1, edition 2024", edition2024,
       "service.proto: is a file using edition 2024, which is later than the protoc maximum "
       "supported edition 2023.",
       "service.proto is written in edition 2024: " + protoc +
           " is too old for it: protoc reads edition 2024 from release 32.0 on, protoc-gen-go "
           "from v1.36.9 and protoc-gen-go-grpc from v1.6.0; use newer ones, or syntax = "
           "\"proto3\"\n"},
      {"protoc 36.2 with protoc-gen-go 1.28.1", kEdition2023, kEditionsOn362,
       "service.proto is written in edition 2023: " + plugins +
           "/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on: go install "
           "google.golang.org/protobuf/cmd/protoc-gen-go@latest, with $(go env GOPATH)/bin "
           "before " +
           plugins + " on PATH; or syntax = \"proto3\"\n"},
      {"protoc 36.2 with protoc-gen-go-grpc 1.33", edition2024,
       "protoc-gen-go-grpc: invalid FileDescriptorProto \"service.proto\": proto: invalid "
       "syntax: \"editions\"\n--go-grpc_out: protoc-gen-go-grpc: Plugin failed with status code "
       "1.\n",
       "service.proto is written in edition 2024: " + plugins +
           "/protoc-gen-go-grpc is too old for it: protoc-gen-go-grpc reads it from v1.6.0 on: go "
           "install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with $(go env "
           "GOPATH)/bin before " +
           plugins + " on PATH; or syntax = \"proto3\"\n"},
      {"protoc 36.2 with protoc-gen-go 1.36.5 and protoc-gen-go-grpc 1.3.0", kEdition2023,
       "service.proto: is an editions file, but code generator protoc-gen-go-grpc hasn't been "
       "updated to support editions yet.  Please ask the owner of this code generator to add "
       "support or switch back to proto2/proto3.\n\nSee "
       "https://protobuf.dev/editions/overview/ for more information.--go-grpc_out: \n",
       "service.proto is written in edition 2023: " + plugins +
           "/protoc-gen-go-grpc is too old for it: protoc-gen-go-grpc reads it from v1.5.0 on: go "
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
      "--experimental_allow_proto3_optional, which drevik does not pass): unpack a newer "
      "release's archive (https://github.com/protocolbuffers/protobuf/releases) into "
      "$HOME/.local, then export PATH=\"$HOME/.local/bin:$PATH\"; or declare the fields without "
      "optional\n";
  const std::string goTooOld =
      "service.proto has proto3 optional fields: " + plugins +
      "/protoc-gen-go is too old for them: protoc-gen-go reads them from v1.22.0 on: go install "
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
           "on: go install google.golang.org/grpc/cmd/protoc-gen-go-grpc@latest, with $(go env "
           "GOPATH)/bin before " +
           plugins + " on PATH; or declare the fields without optional\n"},
      {"a plug-in of another name", optionalRefused("protoc-gen-gogo", true),
       "service.proto has proto3 optional fields: protoc-gen-gogo is too old for them: use a "
       "newer one, or declare the fields without optional\n"},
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
      "--experimental_allow_proto3_optional, which drevik does not pass): unpack a newer "
      "release's archive (https://github.com/protocolbuffers/protobuf/releases) into "
      "$HOME/.local, then export PATH=\"$HOME/.local/bin:$PATH\"; or declare the fields without "
      "optional";
  const std::string editionsHint =
      "service.proto is written in edition 2023: " + old +
      " is too old for it: protoc reads edition 2023 from release 27.0 on, protoc-gen-go from "
      "v1.34.0 and protoc-gen-go-grpc from v1.5.0; use newer ones, or syntax = \"proto3\"";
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
       "protoc-gen-go reads them from v1.22.0 on: go install "
       "google.golang.org/protobuf/cmd/protoc-gen-go@latest; or declare the fields without "
       "optional\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place.path = c.path.c_str();
    EXPECT_EQ(hintFor(c.stderrText), c.expected);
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
      "/protoc-gen-go is too old for it: protoc-gen-go reads it from v1.34.0 on: go install "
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
