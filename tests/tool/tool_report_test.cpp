// The built drevik, end to end: what it reports and the status it exits
// with when protoc cannot run or fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "tool_fixture.h"

namespace {

using testing_support::describe;
using testing_support::Finished;
using testing_support::TempDir;

using Report = ToolTest;

// The hint looks for protoc where guides install it: $HOME/.local/bin,
// $HOME/bin, then /usr/local/bin, which this machine may fill.
std::string installedElsewhereHint(const std::string& home) {
  for (const std::string& dir :
       {home + "/.local/bin", home + "/bin", std::string("/usr/local/bin")}) {
    if (::access((dir + "/protoc").c_str(), X_OK) == 0) {
      return "drevik: hint: protoc is in " + dir + ", which is not on PATH: export PATH=\"" + dir +
             ":$PATH\"\n";
    }
  }
  return "drevik: hint: protoc comes with the Protocol Buffers compiler: on Debian, apt-get "
         "install protobuf-compiler\n"
         "drevik: hint: or unpack protoc's release archive "
         "(https://github.com/protocolbuffers/protobuf/releases) into $HOME/.local, which puts "
         "bin/protoc beside include/, then export PATH=\"$HOME/.local/bin:$PATH\", ahead of the "
         "rest of PATH, where Debian's protoc may already be: its Go plug-ins bring it along\n";
}

TEST_F(Report, MissingProtocIs127WithOneLineAndAHint) {
  TempDir empty;
  TempDir home;
  const struct {
    const char* what;
    std::vector<std::string> env;
    const char* mentions;
  } cases[] = {
      {"not on PATH", {"PATH=" + empty.path(), "HOME=" + home.path()}, "not found in PATH"},
      {"PATH unset", {"HOME=" + home.path()}, "not found: PATH is not set"},
  };
  for (const auto& c : cases) {
    const Finished r = tool(c.env);
    EXPECT_EQ(describe(r.status), "exit 127") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, std::string("drevik: protoc: ") + c.mentions + "\n" +
                         installedElsewhereHint(home.path()))
        << c.what;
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
