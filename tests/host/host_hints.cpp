// A host program of the tests, with what host_support.h shares.
// The hint a failed call makes: from the file a relative PATH entry
// finds, and with a cancel sent as it is made (at its getcwd, which this
// program interposes).
//
//   host found-interpreter F the call in folder F with PATH "bin"
//   host cancel-in-hint      a failing call whose thread is sent a cancel
//                            as the hint is made (at its getcwd), with
//                            service.proto in edition 2023
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_support.h"

namespace {

// The thread whose getcwd sends itself a cancel, once.
std::atomic<pthread_t*> cancelAtGetcwd{nullptr};

}  // namespace

// The call's hint asks for the folder it runs in (GenerateProtos without
// one); the only getcwd a call makes.
extern "C" char* getcwd(char* buf, size_t size) {
  using Real = char* (*)(char*, size_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getcwd"));
  pthread_t* target = cancelAtGetcwd.load();
  if (target != nullptr && pthread_equal(*target, pthread_self()) != 0 &&
      cancelAtGetcwd.compare_exchange_strong(target, nullptr)) {
    pthread_cancel(pthread_self());
  }
  return real(buf, size);
}

namespace host {
namespace {

struct HintCaller {
  pthread_t self{};
  bool returned = false;
  std::string hint;
};

// In a function of its own, whose frame is gone before the cancellation:
// the unwinding runs no destructor in this host built without
// exceptions, and AddressSanitizer takes a scope it skips for one still
// in use.
void callForHint(HintCaller& c) {
  const drevik::Outcome o = drevik::GenerateProtos();
  c.returned = true;
  c.hint = o ? o->hint : "";
}

// A call whose hint reads service.proto, cancelled as the hint is made:
// the call returns with its hint, and only then is the thread cancelled.
int cancelInHint() {
  std::FILE* schema = std::fopen("service.proto", "w");
  if (schema == nullptr || std::fputs("edition = \"2023\";\n", schema) < 0 ||
      std::fclose(schema) != 0) {
    return 2;
  }
  HintCaller c;
  const auto call = [](void* raw) -> void* {
    auto* hc = static_cast<HintCaller*>(raw);
    hc->self = pthread_self();
    cancelAtGetcwd = &hc->self;
    callForHint(*hc);
    pthread_testcancel();
    return nullptr;
  };
  pthread_t worker;
  if (pthread_create(&worker, nullptr, call, &c) != 0) {
    return 2;
  }
  void* result = nullptr;
  pthread_join(worker, &result);
  say("returned", c.returned ? "yes" : "no");
  say("hint",
      c.hint.rfind("service.proto is written in edition 2023: ", 0) == 0 ? "editions" : c.hint);
  say("cancelled", result == PTHREAD_CANCELED ? "yes" : "no");
  return 0;
}

// PATH's relative entry "bin" taken from `folder`: a failed start names
// what the file found there says, not the host's own bin/protoc.
int foundInterpreter(const char* folder) {
  setenv("PATH", "bin", 1);
  const drevik::Outcome o = drevik::GenerateProtos(folder);
  say("outcome", describe(o));
  say("description", o ? o->description : "");
  return 0;
}

}  // namespace

Modes modes() {
  return {
      {"found-interpreter", [](const Args& a) { return foundInterpreter(a.first()); }},
      {"cancel-in-hint", noArgs(cancelInHint)},
  };
}

}  // namespace host
