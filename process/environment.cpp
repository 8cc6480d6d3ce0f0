#include "process/environment.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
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

// Up to this many entries, a repeated name is looked for in a table, at
// most half full, of the index + 1 of each entry; past it, the collapse
// itself tells. The table is on the heap: the calling thread's stack may
// be small.
constexpr unsigned kSlotBits = 10;
constexpr std::size_t kCheckSlots = std::size_t{1} << kSlotBits;
constexpr std::size_t kCheckedEntries = kCheckSlots / 2;

// The eight bytes of `key` from `at` on, all of them within it.
std::uint64_t load8(std::string_view key, std::size_t at) {
  std::uint64_t v = 0;
  assert(at + sizeof v <= key.size());
  std::memcpy(&v, key.data() + at, sizeof v);
  return v;
}

// Of the key's length and its first and last eight bytes, all of a key of
// up to sixteen: cheap, and apart for the names environments hold. Keys
// that share all three are told apart by comparing them.
std::size_t slotOf(std::string_view key) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (key.size() >= sizeof first) {
    first = load8(key, 0);
    last = load8(key, key.size() - sizeof last);
  } else {
    for (const char ch : key) {
      first = first << 8U | static_cast<unsigned char>(ch);
    }
  }
  // The top bits of a product depend on every bit below them.
  const std::uint64_t mixed =
      ((first ^ key.size()) * 0x9e3779b97f4a7c15U ^ last) * 0xff51afd7ed558ccdU;
  return static_cast<std::size_t>(mixed >> (64U - kSlotBits));
}

enum class Repeats : std::uint8_t { no, yes, tooManyToTell };

// Whether a key appears twice in `env`, which is not nullptr.
Repeats repeatsAKey(char* const* env) {
  const std::unique_ptr<std::uint16_t[]> slots(new std::uint16_t[kCheckSlots]());
  for (std::size_t i = 0; env[i] != nullptr; ++i) {
    if (i == kCheckedEntries) {
      return Repeats::tooManyToTell;
    }
    const std::string_view key = environmentKey(env[i]);
    for (std::size_t at = slotOf(key);; at = (at + 1) % kCheckSlots) {
      if (slots[at] == 0) {
        slots[at] = static_cast<std::uint16_t>(i + 1);
        break;
      }
      if (environmentKey(env[slots[at] - 1]) == key) {
        return Repeats::yes;
      }
    }
  }
  return Repeats::no;
}

}  // namespace

std::optional<std::vector<char*>> collapsedIfRepeated(char* const* env) {
  if (env == nullptr) {
    return collapseEnvironment(env);
  }
  switch (repeatsAKey(env)) {
    case Repeats::no:
      return std::nullopt;
    case Repeats::yes:
      return collapseEnvironment(env);
    case Repeats::tooManyToTell:
      break;
  }
  std::vector<char*> collapsed = collapseEnvironment(env);
  std::size_t count = 0;
  while (env[count] != nullptr) {
    ++count;
  }
  if (collapsed.size() == count + 1) {
    return std::nullopt;
  }
  return collapsed;
}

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
    // The first byte apart, as it mostly is, costs no call.
    if (!name.empty() && env[i][0] != name[0]) {
      continue;
    }
    if (std::strncmp(env[i], name.data(), name.size()) == 0 && env[i][name.size()] == '=') {
      value = env[i] + name.size() + 1;
    }
  }
  return value;
}

}  // namespace drevik
