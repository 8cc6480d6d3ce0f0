#include "process/environment.h"

#include <cstddef>
#include <cstring>
#include <memory>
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

// A node of the map and its share of the buckets at half load, with room
// to spare.
constexpr std::size_t kArenaPerEntry = 64;

}  // namespace

std::vector<char*> collapseEnvironment(char* const* env) {
  std::size_t count = 0;
  while (env != nullptr && env[count] != nullptr) {
    ++count;
  }
  std::vector<char*> out;
  out.reserve(count + 1);
  // The map lives only for this call, so its nodes and buckets come from
  // one arena, sized for them, instead of an allocation each. It is not
  // on the stack, which may be a small thread's.
  const std::size_t room = (count + 1) * kArenaPerEntry;
  const std::unique_ptr<std::byte[]> block(new std::byte[room]);
  std::pmr::monotonic_buffer_resource arena(block.get(), room);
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

const char* environmentValue(char* const* env, std::string_view name) {
  const char* value = nullptr;
  for (std::size_t i = 0; env != nullptr && env[i] != nullptr; ++i) {
    if (std::strncmp(env[i], name.data(), name.size()) == 0 && env[i][name.size()] == '=') {
      value = env[i] + name.size() + 1;
    }
  }
  return value;
}

}  // namespace drevik
