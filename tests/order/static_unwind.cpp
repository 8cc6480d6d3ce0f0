// Linked as the static Release command is (cmake/static_start.cmake), a
// program whose start file registers no unwind tables still unwinds: an
// exception thrown inside libstdc++ is caught, and a cancelled thread
// runs its destructors. Exits 0 when both hold.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

bool unwound = false;

struct Mark {
  Mark() = default;
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
  ~Mark() { unwound = true; }
};

void* waitForCancel(void*) {
  const Mark mark;
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main() {
  bool caught = false;
  try {
    const std::vector<int> none;
    static_cast<void>(none.at(1));
  } catch (const std::out_of_range&) {
    caught = true;
  }
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, waitForCancel, nullptr) != 0) {
    std::fprintf(stderr, "static_unwind: no thread\n");
    return 2;
  }
  ::usleep(20000);
  pthread_cancel(thread);
  pthread_join(thread, nullptr);
  if (!caught || !unwound) {
    std::fprintf(stderr, "static_unwind: exception caught %d, cancelled thread unwound %d\n",
                 caught, unwound);
    return 1;
  }
  return 0;
}
