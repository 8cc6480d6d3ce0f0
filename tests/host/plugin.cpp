// A shared library that links libdrevik.a, as a plug-in would; the host
// program loads it with dlopen. Built twice, as two plug-ins would be,
// each with a copy of the library of its own. Each is called from one
// thread at a time.
#include <string>

#include "drevik.h"

extern "C" const char* plugin_generate(const char* folder) {
  static std::string result;
  const drevik::Outcome o = drevik::GenerateProtos(folder);
  result = o ? std::string(drevik::stepName(o->step)) + ": " + o->description : "ok";
  return result.c_str();
}
