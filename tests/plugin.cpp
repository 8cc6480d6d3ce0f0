// A shared library that links libdrevik.a, as a plug-in would; the host
// program loads it with dlopen.
#include <string>

#include "drevik.h"

extern "C" const char* plugin_generate() {
  static std::string result;
  const drevik::Outcome o = drevik::GenerateProtos();
  result = o ? std::string(drevik::stepName(o->step)) + ": " + o->description : "ok";
  return result.c_str();
}
