#include "environment.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <unordered_map>

namespace drevik {

namespace {

// "NAME=" for an entry with a value, the whole entry for one without, so
// that "A" and "A=" stay apart.
std::string_view environmentKey(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  if (eq == nullptr) {
    return entry;
  }
  return {entry, static_cast<std::size_t>(eq - entry + 1)};
}

}  // namespace

std::vector<char*> collapseEnvironment(char* const* env) {
  std::size_t count = 0;
  while (env != nullptr && env[count] != nullptr) {
    ++count;
  }
  std::vector<char*> out;
  out.reserve(count + 1);
  // The map lives only for this call, so its nodes come from one arena:
  // on the stack for a usual environment, in a few growing blocks for a
  // huge one, instead of an allocation each.
  std::array<std::byte, 8192> local;
  std::pmr::monotonic_buffer_resource arena(local.data(), local.size());
  std::pmr::unordered_map<std::string_view, std::size_t> placeOf(&arena);
  // At half load a lookup more often finds its bucket empty and walks no
  // chain through nodes spread over memory, which is what a huge
  // environment pays for most.
  placeOf.max_load_factor(0.5F);
  placeOf.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [at, added] = placeOf.try_emplace(environmentKey(env[i]), out.size());
    if (added) {
      out.push_back(env[i]);
    } else {
      out[at->second] = env[i];
    }
  }
  out.push_back(nullptr);
  return out;
}

const char* environmentValue(const std::vector<char*>& env, std::string_view name) {
  for (const char* entry : env) {
    if (entry != nullptr && std::strncmp(entry, name.data(), name.size()) == 0 &&
        entry[name.size()] == '=') {
      return entry + name.size() + 1;
    }
  }
  return nullptr;
}

}  // namespace drevik
