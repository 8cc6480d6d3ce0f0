// Helpers shared by the tests: temporary folders, the stand-in protoc's
// record, running a program with a chosen environment, and setting a
// variable of this process's own for one test.
#ifndef DREVIK_TESTS_SUPPORT_H
#define DREVIK_TESTS_SUPPORT_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh folder under TMPDIR, removed with its contents when dropped.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// What the stand-in protoc saw.
struct Record {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<std::string> fds;              // "N target accessmode"
  std::map<std::string, std::string> other;  // "stdin", "SigBlk:", ...
};
Record readRecord(const std::string& path);

// Checks that the stand-in's descriptors were exactly the null device on
// 0 and 1 and the write end of a pipe on 2, as drevik wires protoc.
void expectStandardStreamsOnly(const Record& rec);

struct Finished {
  int status = 0;  // as from waitpid
  std::string out;
  std::string err;
};

// How the program is started, beyond the defaults.
struct Options {
  std::vector<int> block{};   // signals blocked in the program's mask
  std::vector<int> ignore{};  // signals the program starts with ignored
  std::vector<int> close{};   // of 0, 1 and 2: closed instead of wired
  bool newGroup = false;      // a process group of its own, led by it
  bool brokenStderr = false;  // standard error a pipe that no one reads
  // Standard error a pipe whose read end is Started::err, which the test
  // reads as it will (finish reads what is left), its write end in the
  // program non-blocking if asked.
  bool pipedStderr = false;
  bool nonBlockingStderr = false;
};

// Starts `program` with `argv` and exactly `env` in `cwd`, standard input
// on the null device, its output captured. Does not wait.
struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};
Started start(const std::string& program, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd,
              const Options& options = {});
Finished finish(const Started& s);
// The same, if the program ends within `ms` milliseconds; else nothing,
// and it runs on.
std::optional<Finished> finishWithin(const Started& s, int ms);
Finished run(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const std::string& cwd);

std::string describe(int status);  // "exit 3", "signal 9"

// Waits up to `ms` milliseconds for `path` to appear.
bool awaitFile(const std::string& path, int ms);
// Writes `text` into the FIFO at `path` once a reader has opened it, on a
// thread of its own, and closes it; gives up after 20 s without a reader.
std::thread feedFifo(const std::string& path, std::string text);
// Opens the FIFO at `path` for writing and closes it at once, which lets
// a reader that waits for a writer go on, to its end; false with no reader.
bool releaseFifo(const std::string& path);

// A pseudo-terminal, closed when dropped: `path()` is the terminal a
// program opens, "" where none could be had, and what is typed waits
// there to be read.
class Terminal {
 public:
  Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();
  [[nodiscard]] const std::string& path() const { return path_; }
  void type(const std::string& text) const;

 private:
  int master_ = -1;
  std::string path_;
};

// Waits up to `ms` milliseconds for the pipe `fd` reads to be full.
bool awaitFullPipe(int fd, int ms);

// Waits up to `ms` milliseconds for the process `pid` to be gone: no
// such process, or a zombie that its parent has yet to reap.
bool awaitGone(pid_t pid, int ms);

// A protoc that runs `real` as its child and waits for it, without an
// exec, written to `path`.
void writeWrapperProtoc(const std::string& path, const std::string& real);

// Sets an environment variable of this process (unsets it for a null
// `value`) and puts back the old value when dropped.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support

#endif  // DREVIK_TESTS_SUPPORT_H
