// Internal to the drevik library and its command; not installed.
#ifndef DREVIK_GENERATE_H
#define DREVIK_GENERATE_H

#include <signal.h>

#include <stop_token>
#include <string>

#include "drevik.h"

namespace drevik {

struct Request {
  std::string folder;  // the caller's working directory when empty
  std::stop_token stop;
  // Stop signals the caller blocked only to have them passed on to protoc
  // (the command does, before anything else, so that none is lost): they
  // are taken even when sent to the whole process, protoc starts with
  // them unblocked, and they are left pending when the call returns.
  sigset_t owned{};
};

// What each GenerateProtos overload does: never throws but a forced
// unwind, a failure to allocate being an Error of step setup with ENOMEM.
[[nodiscard]] Outcome generateProtos(const Request& request);

}  // namespace drevik

#endif  // DREVIK_GENERATE_H
