// The least a wrapper can do: start its arguments as a command and wait.
// Timed against calling the command directly, it is the floor that any
// program standing between a build and protoc pays here.
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    return 127;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return 125;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
