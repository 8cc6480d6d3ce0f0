#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "descriptors.h"
#include "cmd.h"
#include "support.h"

namespace {

using drevik::Error;
using testing_support::openDescriptors;
using testing_support::readRecord;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class Runner : public ::testing::Test {
 protected:
  TempDir dir;
  std::string record = dir / "record";
  ScopedEnv recordVar{"FAKE_PROTOC_RECORD", record.c_str()};
};

TEST_F(Runner, SuccessIsNoError) {
  EXPECT_FALSE(drevik::runCommand(FAKE_PROTOC, {"a"}).has_value());
  EXPECT_EQ(readRecord(record).args, (std::vector<std::string>{FAKE_PROTOC, "a"}));
}

TEST_F(Runner, EmptyArgumentListGivesTheNameAlone) {
  ASSERT_FALSE(drevik::runCommand(FAKE_PROTOC, {}).has_value());
  EXPECT_EQ(readRecord(record).args, (std::vector<std::string>{FAKE_PROTOC}));
}

TEST_F(Runner, ArgumentsArriveWholeAndUnexpanded) {
  ScopedEnv gopath("GOPATH", "/should/not/appear");
  const std::vector<std::string> args = {".:${GOPATH}/src", "a b  c", "$HOME",
                                         "{x}:{y}",         "",       "'\"\\*"};
  ASSERT_FALSE(drevik::runCommand(FAKE_PROTOC, args).has_value());
  std::vector<std::string> expected = {FAKE_PROTOC};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(readRecord(record).args, expected);
}

TEST_F(Runner, NonZeroExitCarriesStatusAndStandardError) {
  ScopedEnv exitVar("FAKE_PROTOC_EXIT", "3");
  ScopedEnv errVar("FAKE_PROTOC_STDERR", "it went wrong\n");
  const drevik::Outcome err = drevik::runCommand(FAKE_PROTOC, {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->step, Error::Step::exit);
  EXPECT_EQ(err->status, 3);
  EXPECT_EQ(err->signal, 0);
  EXPECT_EQ(err->description, std::string(FAKE_PROTOC) + " exited with status 3");
  EXPECT_EQ(err->diagnostics, "it went wrong\n");
  // An Error outlives the call and can be kept or passed on as a value.
  const Error copy = *err;
  EXPECT_EQ(copy.diagnostics, err->diagnostics);
}

// A protoc that dumps core ends by its signal too (CLD_DUMPED), not by an
// exit status.
TEST_F(Runner, CoreDumpCarriesTheSignal) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max == 0) {
    GTEST_SKIP() << "core dumps are off here (hard RLIMIT_CORE 0)";
  }
  TempDir folder;
  ScopedEnv dump("FAKE_PROTOC_CORE", "1");
  const drevik::Outcome err = drevik::runCommand(FAKE_PROTOC, {}, {.folder = folder.path()});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->step, Error::Step::exit);
  EXPECT_EQ(err->signal, SIGABRT);
  EXPECT_EQ(err->status, 0);
  EXPECT_EQ(err->description, std::string(FAKE_PROTOC) + " was ended by signal 6 (SIGABRT)");
}

TEST_F(Runner, DeathBySignalCarriesTheSignal) {
  const struct {
    int sig;
    const char* says;
  } cases[] = {
      {SIGKILL, "signal 9 (SIGKILL)"},
      {36, "signal 36 (SIGRTMIN+2)"},
      {SIGRTMAX, "signal 64 (SIGRTMIN+30)"},
  };
  for (const auto& c : cases) {
    ScopedEnv sigVar("FAKE_PROTOC_SIGNAL", std::to_string(c.sig).c_str());
    const drevik::Outcome err = drevik::runCommand(FAKE_PROTOC, {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->step, Error::Step::exit);
    EXPECT_EQ(err->signal, c.sig);
    EXPECT_EQ(err->description, std::string(FAKE_PROTOC) + " was ended by " + c.says);
  }
}

// The runner knows nothing of protoc: it leaves out no line of its own
// accord, and says plainly how much it left out.
TEST_F(Runner, StandardErrorIsKeptAsWrittenUnlessTold) {
  const std::string warning = "${GOPATH}/src: warning: directory does not exist.\n";
  ScopedEnv exitVar("FAKE_PROTOC_EXIT", "1");
  ScopedEnv errVar("FAKE_PROTOC_STDERR", (warning + "oops\n").c_str());
  const drevik::Outcome plain = drevik::runCommand(FAKE_PROTOC, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->diagnostics, warning + "oops\n");
  drevik::RunOptions told;
  told.omitLine = "oops\n";
  const drevik::Outcome omitted = drevik::runCommand(FAKE_PROTOC, {}, told);
  ASSERT_TRUE(omitted.has_value());
  EXPECT_EQ(omitted->diagnostics, warning);
}

// Past the 4 MiB kept, the runner says plainly how much it left out, in a
// line of its own, and with the lead it is given.
TEST_F(Runner, SaysHowMuchOfStandardErrorWasLeftOut) {
  ScopedEnv exitVar("FAKE_PROTOC_EXIT", "1");
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  for (const std::size_t extra : {std::size_t{10}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    ScopedEnv bulk("FAKE_PROTOC_STDERR_BYTES", std::to_string(kLimit + extra).c_str());
    const std::string note = "\n" + std::to_string(extra) + " more bytes of " +
                             std::string(FAKE_PROTOC) + "'s standard error were left out\n";
    const drevik::Outcome plain = drevik::runCommand(FAKE_PROTOC, {});
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->diagnostics.size(), kLimit + note.size());
    EXPECT_EQ(plain->diagnostics.substr(kLimit), note);
    drevik::RunOptions lead;
    lead.noteLead = "lead: ";
    const drevik::Outcome led = drevik::runCommand(FAKE_PROTOC, {}, lead);
    ASSERT_TRUE(led.has_value());
    EXPECT_EQ(led->diagnostics.substr(kLimit), "\nlead: " + note.substr(1));
  }
  // All of it kept: no note.
  ScopedEnv whole("FAKE_PROTOC_STDERR_BYTES", std::to_string(kLimit).c_str());
  const drevik::Outcome all = drevik::runCommand(FAKE_PROTOC, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->diagnostics.size(), kLimit);
}

// Points the test's own descriptor `fd` at a fresh memory file, holding
// `content`, until dropped.
class Redirect {
 public:
  explicit Redirect(int fd, const std::string& content = {})
      : fd_(fd),
        saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)),
        capture_(::memfd_create("t", MFD_CLOEXEC)) {
    EXPECT_EQ(::write(capture_, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    EXPECT_EQ(::lseek(capture_, 0, SEEK_SET), 0);
    EXPECT_GE(::dup2(capture_, fd_), 0);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(capture_);
  }
  off_t size() const { return ::lseek(capture_, 0, SEEK_END); }

 private:
  int fd_;
  int saved_;
  int capture_;
};

TEST_F(Runner, StandardStreamsAreTheNullDeviceAndAPipe) {
  ScopedEnv outVar("FAKE_PROTOC_STDOUT", "to stdout\n");
  ScopedEnv errVar("FAKE_PROTOC_STDERR", "to stderr\n");
  // One of ours that a child would inherit, were nothing done about it.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(inheritable, 2);
  off_t outSize = -1;
  off_t errSize = -1;
  {
    // Our own standard input has something to read; the child's has not.
    Redirect in(STDIN_FILENO, "data");
    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    EXPECT_FALSE(drevik::runCommand(FAKE_PROTOC, {}).has_value());
    outSize = out.size();
    errSize = err.size();
  }
  ::close(inheritable);
  EXPECT_EQ(outSize, 0);
  EXPECT_EQ(errSize, 0);
  const testing_support::Record r = readRecord(record);
  EXPECT_EQ(r.other.at("stdin"), "eof");
  testing_support::expectStandardStreamsOnly(r);
}

TEST_F(Runner, LookupFailures) {
  TempDir empty;
  {
    ScopedEnv path("PATH", empty.path().c_str());
    const drevik::Outcome err = drevik::runCommand("no-such-program", {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->step, Error::Step::lookup);
    EXPECT_EQ(err->errnum, ENOENT);
    EXPECT_EQ(err->description.rfind("no-such-program: not found in PATH", 0), 0U)
        << err->description;
  }
  {
    ScopedEnv path("PATH", nullptr);
    const drevik::Outcome err = drevik::runCommand("sh", {});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->step, Error::Step::lookup);
    EXPECT_NE(err->description.find("PATH is not set"), std::string::npos);
  }
}

TEST_F(Runner, BareNameIsFoundAlongPath) {
  TempDir bin;
  ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "stand-in").c_str()), 0);
  ScopedEnv path("PATH", (bin.path() + ":/nonexistent").c_str());
  ASSERT_FALSE(drevik::runCommand("stand-in", {"x"}).has_value());
  // The name is passed as given, not the path found.
  EXPECT_EQ(readRecord(record).args, (std::vector<std::string>{"stand-in", "x"}));
}

TEST_F(Runner, NameWithSlashIsNotSearched) {
  TempDir bin;
  ASSERT_EQ(::symlink(FAKE_PROTOC, (bin / "stand-in").c_str()), 0);
  ScopedEnv path("PATH", bin.path().c_str());
  const drevik::Outcome err = drevik::runCommand("./stand-in", {});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->step, Error::Step::start);
  EXPECT_EQ(err->errnum, ENOENT);
}

TEST_F(Runner, RunsInTheFolderGivenWithoutChangingOurs) {
  TempDir folder;
  ASSERT_EQ(::mkdir((folder / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(FAKE_PROTOC, (folder / "bin/stand-in").c_str()), 0);
  ScopedEnv path("PATH", "bin");
  ScopedEnv relativeRecord("FAKE_PROTOC_RECORD", "record");
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  const drevik::Outcome err = drevik::runCommand("stand-in", {}, {.folder = folder.path()});
  EXPECT_FALSE(err.has_value()) << err->description;
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(readRecord(folder / "record").cwd, folder.path());
}

TEST_F(Runner, FolderThatIsNoFolderIsAStartFailure) {
  const std::string plain = dir / "plain";
  testing_support::writeFile(plain, "");
  const struct {
    std::string folder;
    int errnum;
  } cases[] = {{dir / "missing", ENOENT}, {plain, ENOTDIR}};
  for (const auto& c : cases) {
    const drevik::Outcome err = drevik::runCommand(FAKE_PROTOC, {}, {.folder = c.folder});
    ASSERT_TRUE(err.has_value()) << c.folder;
    EXPECT_EQ(err->step, Error::Step::start);
    EXPECT_EQ(err->errnum, c.errnum);
    EXPECT_EQ(err->description, std::string("cannot start ") + FAKE_PROTOC + " in " + c.folder +
                                    ": " + std::strerror(c.errnum));
  }
}

TEST(StepName, NamesEveryStep) {
  EXPECT_EQ(drevik::stepName(Error::Step::lookup), "lookup");
  EXPECT_EQ(drevik::stepName(Error::Step::setup), "setup");
  EXPECT_EQ(drevik::stepName(Error::Step::start), "start");
  EXPECT_EQ(drevik::stepName(Error::Step::wait), "wait");
  EXPECT_EQ(drevik::stepName(Error::Step::exit), "exit");
  EXPECT_EQ(drevik::stepName(Error::Step::stopped), "stopped");
}

// A start that fails leaves no descriptor open: not the pidfd, not a pipe.
TEST_F(Runner, FailedStartsLeaveNoDescriptor) {
  const std::string garbage = dir / "garbage";
  const std::string script = dir / "script";
  testing_support::writeFile(garbage, "\x01\x02 not a program\n", 0755);
  testing_support::writeFile(script, "#!/nonexistent/interpreter\n", 0755);
  const int before = openDescriptors();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(drevik::runCommand(garbage, {}).has_value());
    EXPECT_TRUE(drevik::runCommand(script, {}).has_value());
    EXPECT_TRUE(drevik::runCommand(FAKE_PROTOC, {}, {.folder = dir / "missing"}).has_value());
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Runner, StartFailuresNameThePathAndTheReason) {
  const std::string garbage = dir / "garbage";
  const std::string notExecutable = dir / "plain";
  const std::string script = dir / "script";
  testing_support::writeFile(garbage, "\x01\x02 not a program\n", 0755);
  testing_support::writeFile(notExecutable, "#!/bin/sh\n", 0644);
  testing_support::writeFile(script, "#!  /nonexistent/interpreter\techo\n", 0755);
  const struct {
    std::string path;
    int errnum;
    std::string reason;
  } cases[] = {
      {garbage, ENOEXEC, ""},
      {dir / "missing", ENOENT, ""},
      {notExecutable, EACCES, ""},
      {dir.path(), EACCES, ""},
      {script, ENOENT, ": its interpreter /nonexistent/interpreter"},
  };
  for (const auto& c : cases) {
    const drevik::Outcome err = drevik::runCommand(c.path, {});
    ASSERT_TRUE(err.has_value()) << c.path;
    EXPECT_EQ(err->step, Error::Step::start) << c.path;
    EXPECT_EQ(err->errnum, c.errnum) << c.path;
    EXPECT_EQ(err->description,
              "cannot start " + c.path + c.reason + ": " + std::strerror(c.errnum));
  }
}

// A path, a name or an interpreter with control bytes in it is named with
// them shown, in every step's one line: a carriage return there would
// take the cursor back over the cause.
TEST_F(Runner, ControlBytesInTheDescriptionsAreShown) {
  const std::string odd = "p\r\x1b[2K\n\t\x7fq";
  const std::string shown = "p\\r\\x1b[2K\\n\\t\\x7fq";
  const std::string crlf = dir / "crlf";
  const std::string oddScript = dir / odd;
  const std::string oddLink = dir / (odd + "-link");
  testing_support::writeFile(crlf, "#!/bin/sh\r\nexit 0\r\n", 0755);
  // The kernel ends the interpreter's name at a tab or newline, as drevik does.
  testing_support::writeFile(oddScript, "#!/nonexistent/i\r\x1b[2K\x7fj\n", 0755);
  ASSERT_EQ(::symlink(FAKE_PROTOC, oddLink.c_str()), 0);
  ScopedEnv exitVar("FAKE_PROTOC_EXIT", "3");
  const struct {
    const char* what;
    std::string cmd;
    std::string folder;
    std::string expected;
  } cases[] = {
      {"a script with Windows line endings", crlf, "",
       "cannot start " + crlf + ": its interpreter /bin/sh\\r: No such file or directory"},
      {"a path and an interpreter", oddScript, "",
       "cannot start " + dir / shown +
           ": its interpreter /nonexistent/i\\r\\x1b[2K\\x7fj: No such file or directory"},
      {"a name not on PATH", odd, "", shown + ": not found in PATH"},
      {"a folder that is missing", FAKE_PROTOC, dir / odd + "-gone",
       std::string("cannot start ") + FAKE_PROTOC + " in " + dir / shown +
           "-gone: No such file or directory"},
      {"the program's end", oddLink, "", dir / shown + "-link exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const drevik::Outcome err = drevik::runCommand(c.cmd, {}, {.folder = c.folder});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->description, c.expected);
  }
}

// --- A start that fails leaves no child behind, not even a zombie.

TEST_F(Runner, FailedStartsLeaveNoChild) {
  const std::string garbage = dir / "garbage";
  const std::string script = dir / "script";
  testing_support::writeFile(garbage, "\x01\x02 not a program\n", 0755);
  testing_support::writeFile(script, "#!/nonexistent/interpreter\n", 0755);
  const struct {
    std::string path;
    std::string folder;
  } cases[] = {{garbage, ""}, {script, ""}, {FAKE_PROTOC, dir / "missing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    ASSERT_TRUE(drevik::runCommand(c.path, {}, {.folder = c.folder}).has_value());
    // __WALL: a new process that died before its execve ends with the
    // signal it was cloned to send, which may not be SIGCHLD.
    siginfo_t info{};
    const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
    const int err = errno;
    EXPECT_TRUE(rc != 0 && err == ECHILD) << "a child is left: pid " << info.si_pid;
    ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL);
  }
}

}  // namespace
