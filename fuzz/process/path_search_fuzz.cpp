// Checks the PATH split and join against a plain model. The input's first
// line is the program name, the rest is the value of PATH.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/path_search.h"

namespace {

std::vector<std::string> model(const std::string& path, const std::string& name) {
  std::vector<std::string> out;
  std::string entry;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == ':') {
      out.push_back((entry.empty() ? std::string(".") : entry) + "/" + name);
      entry.clear();
    } else {
      entry += path[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string name = nl == std::string::npos ? "protoc" : input.substr(0, nl);
  const std::string path = nl == std::string::npos ? input : input.substr(nl + 1);

  std::vector<std::string> got;
  drevik::PathEntries entries(path);
  while (const std::optional<std::string_view> dir = entries.next()) {
    got.push_back(drevik::joinPath(*dir, name));
    if (got.size() > path.size() + 1) {
      std::abort();
    }
  }
  if (got != model(path, name)) {
    std::abort();
  }
  return 0;
}
