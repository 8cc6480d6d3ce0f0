// Checks the environment collapse against a plain quadratic model. The
// input is split at newlines into environment entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/environment.h"

namespace {

std::string_view keyOf(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
}

std::vector<std::string> model(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    bool replaced = false;
    for (std::string& o : out) {
      if (keyOf(o) == keyOf(e)) {
        o = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> env;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      env.push_back(current);
      current.clear();
    } else if (c != '\0') {
      current += c;
    }
  }
  std::vector<char*> pointers;
  for (std::string& e : env) {
    pointers.push_back(e.data());
  }
  pointers.push_back(nullptr);

  const std::vector<char*> got = drevik::collapseEnvironment(pointers.data());
  const std::vector<std::string> want = model(env);
  if (got.size() != want.size() + 1 || got.back() != nullptr) {
    std::abort();
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != got[i]) {
      std::abort();
    }
  }
  // Handed on as it is exactly where the collapse changes nothing, and
  // else the same collapse.
  const std::optional<std::vector<char*>> handed = drevik::collapsedIfRepeated(pointers.data());
  if (handed ? *handed != got : got != pointers) {
    std::abort();
  }
  return 0;
}
