// The built drevik, end to end: what it reports and the status it exits
// with when protoc cannot run or fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::Finished;
using testing_support::TempDir;

using Report = ToolTest;

// protoc not on PATH, and PATH not set, with `home` for HOME.
struct Missing {
  const char* what;
  std::vector<std::string> env;
  const char* mentions;
};
std::vector<Missing> missingProtoc(const TempDir& empty, const TempDir& home) {
  return {
      {"not on PATH", {"PATH=" + empty.path(), "HOME=" + home.path()}, "not found in PATH"},
      {"PATH unset", {"HOME=" + home.path()}, "not found: PATH is not set"},
  };
}

// With no protoc anywhere drevik looks, the hint says how to install one.
// The machine's /usr/local/bin, where it looks last, is hidden for this.
TEST_F(Report, MissingProtocIs127WithOneLineAndTheInstallHint) {
  TempDir empty;
  TempDir home;
  const std::string installHint =
      "drevik: hint: protoc comes with the Protocol Buffers compiler: on Debian, apt-get "
      "install protobuf-compiler\n"
      "drevik: hint: or unpack protoc's release archive "
      "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, which puts "
      "bin/protoc beside include/, then export PATH=\"$HOME/.local/bin:$PATH\", ahead of the "
      "rest of PATH, where Debian's protoc may already be: its Go plug-ins bring it along\n";
  const std::vector<Missing> cases = missingProtoc(empty, home);
  for (const auto& c : cases) {
    const Finished r = testing_support::finish(testing_support::start(
        RESTRICTED, {"restricted", "no-usr-local", DREVIK_TOOL}, c.env, work.path()));
    if (describe(r.status) == "exit 77") {
      GTEST_SKIP() << r.out;
    }
    EXPECT_EQ(describe(r.status), "exit 127") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, std::string("drevik: protoc: ") + c.mentions + "\n" + installHint) << c.what;
  }
  EXPECT_FALSE(testing_support::exists(record));
}

// A protoc in $HOME/bin is named whatever the machine has in
// /usr/local/bin, which is looked in after it.
TEST_F(Report, MissingProtocIs127WithOneLineNamingTheFolderThatHasIt) {
  TempDir empty;
  TempDir home;
  ASSERT_EQ(::mkdir((home / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(FAKE_PROTOC, (home / "bin/protoc").c_str()), 0);
  const std::string dir = home / "bin";
  const std::string hint = "drevik: hint: protoc is in " + dir +
                           ", which is not on PATH: export PATH=\"" + dir + ":$PATH\"\n";
  const std::vector<Missing> cases = missingProtoc(empty, home);
  for (const auto& c : cases) {
    const Finished r = tool(c.env);
    EXPECT_EQ(describe(r.status), "exit 127") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, std::string("drevik: protoc: ") + c.mentions + "\n" + hint) << c.what;
  }
  EXPECT_FALSE(testing_support::exists(record));
}

// Following the hint, the next run finds protoc.
TEST_F(Report, ProtocInstalledOutsidePathIsNamedWithItsExportLine) {
  TempDir empty;
  TempDir home;
  ASSERT_EQ(::mkdir((home / ".local").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home / ".local/bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(FAKE_PROTOC, (home / ".local/bin/protoc").c_str()), 0);
  const Finished r = tool({"PATH=" + empty.path(), "HOME=" + home.path()});
  EXPECT_EQ(describe(r.status), "exit 127");
  const std::string dir = home / ".local/bin";
  EXPECT_EQ(r.err, "drevik: protoc: not found in PATH\ndrevik: hint: protoc is in " + dir +
                       ", which is not on PATH: export PATH=\"" + dir + ":$PATH\"\n");
  const Finished again = tool(
      {"PATH=" + dir + ":" + empty.path(), "HOME=" + home.path(), "FAKE_PROTOC_RECORD=" + record});
  EXPECT_EQ(describe(again.status), "exit 0") << again.err;
  EXPECT_TRUE(testing_support::exists(record));
}

TEST_F(Report, FoundButUnstartableIs126NamingPathAndReason) {
  TempDir broken;
  const std::string protoc = broken / "protoc";
  const struct {
    const char* what;
    std::string content;
    std::string says;
  } cases[] = {
      {"not a program",
       "\x7f"
       "ELF truncated",
       "cannot start " + protoc + ": Exec format error"},
      {"interpreter missing", "#!/nonexistent/sh -e\n",
       "cannot start " + protoc + ": its interpreter /nonexistent/sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    testing_support::writeFile(protoc, c.content, 0755);
    const Finished r = tool({"PATH=" + broken.path()});
    EXPECT_EQ(describe(r.status), "exit 126") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "drevik: " + c.says + "\n") << c.what;
  }
}

// A protoc script saved with Windows line endings: drevik's line shows
// the carriage return after the interpreter's name rather than sending
// it, which would take the cursor back over the cause, and the hint says
// how to take them out. protoc's own words, control bytes and all, are
// replayed as protoc wrote them.
TEST_F(Report, ControlBytesAreShownInDrevikLinesAndKeptInProtocs) {
  TempDir broken;
  testing_support::writeFile(broken / "protoc", "#!/bin/sh\r\nexit 0\r\n", 0755);
  char* real = ::realpath((broken / "protoc").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string script = real;
  std::free(real);
  const Finished r = tool({"PATH=" + broken.path()});
  EXPECT_EQ(describe(r.status), "exit 126");
  EXPECT_EQ(r.err, "drevik: cannot start " + broken / "protoc" +
                       ": its interpreter /bin/sh\\r: No such file or directory\n"
                       "drevik: hint: " +
                       script +
                       " has Windows line endings: the \\r that ends its \"#!\" line is taken "
                       "for part of the interpreter's name; sed -i 's/\\r$//' " +
                       script + " takes them out\n");
  const std::string words = "\x1b[1mservice.proto\x1b[0m:1:1: bad\r\n\t\x07";
  const Finished own = tool(env({"FAKE_PROTOC_STDERR=" + words, "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(own.err, words + "\ndrevik: protoc exited with status 1\n");
}

TEST_F(Report, NoProcessMemoryOrDescriptorToSpareIsDrevikOwnFailure) {
  const struct {
    const char* mode;
    const char* says;
  } cases[] = {
      {"no-process", "Resource temporarily unavailable"},
      {"no-memory", "Cannot allocate memory"},
      {"no-descriptor", "Too many open files"},
      {"no-file", "Too many open files in system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Finished r = testing_support::finish(
        testing_support::start(RESTRICTED, {"restricted", c.mode, DREVIK_TOOL},
                               // LeakSanitizer needs a thread of its own at exit.
                               env({"ASAN_OPTIONS=detect_leaks=0"}), work.path()));
    EXPECT_EQ(describe(r.status), "exit 125");
    EXPECT_EQ(r.err, std::string("drevik: cannot create a process for protoc: ") + c.says + "\n");
    EXPECT_FALSE(testing_support::exists(record));
  }
}

// A wait that fails is drevik's own failure, 125, like any other of its
// own, and never the 126 of a protoc that could not be run.
TEST_F(Report, FailedWaitIsDrevikOwnFailure) {
  const Finished r = testing_support::finish(testing_support::start(
      RESTRICTED, {"restricted", "echild-waitid", DREVIK_TOOL},
      env({"FAKE_PROTOC_EXIT=1", "ASAN_OPTIONS=detect_leaks=0"}), work.path()));
  EXPECT_EQ(describe(r.status), "exit 125");
  EXPECT_EQ(r.err, "drevik: cannot wait for protoc: No child processes\n");
}

// With the system's file table full just as the pidfd would be made,
// protoc is started without one, as for a process out of descriptors.
TEST_F(Report, NoFileTableRoomForThePidfdStillRunsProtoc) {
  const Finished r = testing_support::finish(
      testing_support::start(RESTRICTED, {"restricted", "enfile-clone-pidfd", DREVIK_TOOL},
                             env({"ASAN_OPTIONS=detect_leaks=0"}), work.path()));
  EXPECT_EQ(describe(r.status), "exit 0") << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testing_support::exists(record));
}

TEST_F(Report, NonZeroExitReplaysStandardErrorAndPassesTheStatusOn) {
  const std::string diagnostic = "service.proto:3:9: Expected \";\".\n\x01\xff binary\n";
  for (const int status : {1, 2, 42, 255}) {
    const Finished r =
        tool(env({"FAKE_PROTOC_STDERR=" + diagnostic, "FAKE_PROTOC_STDOUT=not shown\n",
                  "FAKE_PROTOC_EXIT=" + std::to_string(status)}));
    EXPECT_EQ(describe(r.status), "exit " + std::to_string(status));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              diagnostic + "drevik: protoc exited with status " + std::to_string(status) + "\n");
  }
}

TEST_F(Report, ReplayLeavesOutOnlyTheGopathWarning) {
  const std::string warning = "${GOPATH}/src: warning: directory does not exist.\n";
  const std::string kept =
      "service.proto:1:1: Expected top-level statement.\n" + warning.substr(1) + "  " + warning;
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=" + warning + kept, "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(describe(r.status), "exit 1");
  EXPECT_EQ(r.err, kept + "drevik: protoc exited with status 1\n");
}

TEST_F(Report, OwnLineAlwaysStartsALine) {
  const Finished r = tool(env({"FAKE_PROTOC_STDERR=went wrong", "FAKE_PROTOC_EXIT=1"}));
  EXPECT_EQ(r.err, "went wrong\ndrevik: protoc exited with status 1\n");
}

TEST_F(Report, ClosedStandardErrorKeepsProtocsStatus) {
  const Finished r = testing_support::finish(launch(
      env({"FAKE_PROTOC_STDERR=went wrong\n", "FAKE_PROTOC_EXIT=3"}), {.brokenStderr = true}));
  EXPECT_EQ(describe(r.status), "exit 3");
}

// More to replay than a pipeful, to a reader that reads only once the
// pipe is full: each write that took part of it is continued where it
// stopped, whether standard error was left non-blocking or drevik was
// stopped and continued in the middle of a write.
TEST_F(Report, ReplayCutIntoPartsArrivesWhole) {
  const std::string expected =
      "first line\n" + std::string(204800, 'x') + "\ndrevik: protoc exited with status 1\n";
  for (const bool nonBlocking : {true, false}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "stopped and continued");
    const testing_support::Started s =
        launch(env({"FAKE_PROTOC_STDERR=first line\n", "FAKE_PROTOC_STDERR_BYTES=204800",
                    "FAKE_PROTOC_EXIT=1"}),
               {.pipedStderr = true, .nonBlockingStderr = nonBlocking});
    ASSERT_TRUE(testing_support::awaitFullPipe(s.err, 20000));
    if (!nonBlocking) {
      ASSERT_EQ(::kill(s.pid, SIGSTOP), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(s.pid, &status, WUNTRACED), s.pid);
      ASSERT_TRUE(WIFSTOPPED(status));
      ASSERT_EQ(::kill(s.pid, SIGCONT), 0);
    }
    std::string err;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(s.err, buf, sizeof buf)) > 0) {
      err.append(buf, static_cast<std::size_t>(n));
    }
    const Finished r = testing_support::finish(s);
    EXPECT_EQ(describe(r.status), "exit 1");
    EXPECT_EQ(err.size(), expected.size());
    EXPECT_TRUE(err == expected) << err.substr(0, 40);
  }
}

// A service.proto that is no regular file is never read for a hint,
// which then waits on nothing: a FIFO that a generator fed once and that
// protoc has read, one never fed at all, a directory.
TEST_F(Report, SchemaThatIsNoRegularFileNeverHoldsTheHint) {
  const std::string schema = work / "service.proto";
  const std::string copy = scratch / "schema";
  const std::string edition = "edition = \"2023\";\n";
  const std::string on321 = "service.proto:1:1: Expected top-level statement (e.g. \"message\").\n";
  const std::string on259 =
      "service.proto: This file uses editions, but --experimental_editions has not been enabled. "
      "This syntax is experimental and should be avoided.\n";
  char* real = ::realpath(FAKE_PROTOC, nullptr);
  ASSERT_NE(real, nullptr);
  const std::string protoc = real;
  std::free(real);
  const struct {
    const char* what;
    bool fifo;
    bool fed;
    std::string words;
    std::string hint;
  } cases[] = {
      {"a FIFO fed once, read by protoc", true, true, on321, ""},
      {"a FIFO never fed", true, false, on321, ""},
      {"a FIFO never fed, protoc 25.9's words", true, false, on259,
       "drevik: hint: service.proto is written in editions syntax: " + protoc +
           " is too old for it: use a newer protoc: unpack a newer release's archive "
           "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, then export "
           "PATH=\"$HOME/.local/bin:$PATH\"; or syntax = \"proto3\"\n"},
      {"a directory", false, false, on321, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(copy.c_str());
    ::unlink(schema.c_str());
    ::rmdir(schema.c_str());
    ASSERT_EQ(c.fifo ? ::mkfifo(schema.c_str(), 0644) : ::mkdir(schema.c_str(), 0755), 0);
    std::thread feeder;
    std::vector<std::string> e = env({"FAKE_PROTOC_STDERR=" + c.words, "FAKE_PROTOC_EXIT=1"});
    if (c.fed) {
      feeder = testing_support::feedFifo(schema, edition);
      e.push_back("FAKE_PROTOC_READ_SCHEMA=" + copy);
    }
    const testing_support::Started s = launch(e);
    const std::optional<Finished> r = testing_support::finishWithin(s, 10000);
    if (feeder.joinable()) {
      feeder.join();
    }
    if (!r) {
      ::kill(s.pid, SIGKILL);
      static_cast<void>(testing_support::finish(s));
      ADD_FAILURE() << "drevik still ran after 10 s";
      continue;
    }
    EXPECT_EQ(describe(r->status), "exit 1");
    EXPECT_EQ(r->err, c.words + "drevik: protoc exited with status 1\n" + c.hint);
    if (c.fed) {
      EXPECT_EQ(testing_support::readFile(copy), edition);
    }
  }
}

// Nor is a device: a terminal with an edition line typed and waiting.
TEST_F(Report, SchemaOnATerminalIsNeverRead) {
  const testing_support::Terminal terminal;
  if (terminal.path().empty()) {
    GTEST_SKIP() << "no pseudo-terminal can be had here";
  }
  ASSERT_EQ(::symlink(terminal.path().c_str(), (work / "service.proto").c_str()), 0);
  terminal.type("edition = \"2023\";\n");
  const std::string on321 = "service.proto:1:1: Expected top-level statement (e.g. \"message\").\n";
  const testing_support::Started s =
      launch(env({"FAKE_PROTOC_STDERR=" + on321, "FAKE_PROTOC_EXIT=1"}));
  const std::optional<Finished> r = testing_support::finishWithin(s, 10000);
  if (!r) {
    ::kill(s.pid, SIGKILL);
    static_cast<void>(testing_support::finish(s));
    FAIL() << "drevik still ran after 10 s";
  }
  EXPECT_EQ(describe(r->status), "exit 1");
  EXPECT_EQ(r->err, on321 + "drevik: protoc exited with status 1\n");
}

TEST_F(Report, DeathBySignalIs128PlusSignalAndNamesIt) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {
      {SIGTERM, "SIGTERM"}, {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"},
      {36, "SIGRTMIN+2"},   {34, "SIGRTMIN"},
  };
  for (const auto& c : cases) {
    const Finished r =
        tool(env({"FAKE_PROTOC_STDERR=partial\n", "FAKE_PROTOC_SIGNAL=" + std::to_string(c.sig)}));
    EXPECT_EQ(describe(r.status), "exit " + std::to_string(128 + c.sig));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "partial\ndrevik: protoc was ended by signal " + std::to_string(c.sig) + " (" +
                         c.name + ")\n");
  }
}

TEST_F(Report, DeathBySigintEndsTheToolBySigintAfterItsLine) {
  const Finished r = tool(env({"FAKE_PROTOC_SIGNAL=2"}));
  EXPECT_EQ(describe(r.status), "signal 2");
  EXPECT_EQ(r.err, "drevik: protoc was ended by signal 2 (SIGINT)\n");
}

TEST_F(Report, OwnFailureIs125) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (UBSan's vptr
  // check probes memory through a pipe) and, with none to spare, reports
  // an error that is not there; the plain builds run this.
  GTEST_SKIP() << "no descriptors to spare for the sanitizer runtime";
#endif
  // With no descriptor to spare after the signalfd, the null device
  // cannot be opened.
  const Finished r = afterShell("ulimit -n 4", env());
  EXPECT_EQ(describe(r.status), "exit 125");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "drevik: cannot open /dev/null: Too many open files\n");
  EXPECT_FALSE(testing_support::exists(record));
}

// Under a small descriptor limit, drevik fails as its own (125) while it
// cannot open what it needs itself; once only the pidfd lacks room,
// protoc runs without one. protoc is never said to be unstartable.
TEST_F(Report, FewDescriptorsAreNeverProtocsFault) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no descriptors to spare for the sanitizer runtime";
#endif
  bool ran = false;
  for (int limit = 4; limit <= 12; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    ::unlink(record.c_str());
    const Finished r = afterShell("ulimit -n " + std::to_string(limit), env());
    if (ran || describe(r.status) == "exit 0") {
      EXPECT_EQ(describe(r.status), "exit 0") << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(testing_support::exists(record));
      ran = true;
    } else {
      EXPECT_EQ(describe(r.status), "exit 125") << r.err;
      EXPECT_FALSE(testing_support::exists(record));
    }
  }
  EXPECT_TRUE(ran);
}

}  // namespace
