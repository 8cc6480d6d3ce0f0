#include "process/path_search.h"

#include <sys/stat.h>

namespace drevik {

std::optional<std::string_view> PathEntries::next() noexcept {
  if (done_) {
    return std::nullopt;
  }
  std::string_view entry = rest_;
  if (const std::size_t colon = rest_.find(':'); colon != std::string_view::npos) {
    entry = rest_.substr(0, colon);
    rest_.remove_prefix(colon + 1);
  } else {
    done_ = true;
  }
  return entry.empty() ? std::string_view(".") : entry;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out += '/';
  out.append(name);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return !S_ISDIR(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> searchPath(std::string_view name, std::string_view path,
                                      std::string_view base) {
  PathEntries entries(path);
  while (const std::optional<std::string_view> dir = entries.next()) {
    std::string candidate = joinPath(*dir, name);
    const bool relative = !base.empty() && candidate.front() != '/';
    if (isExecutableFile(relative ? joinPath(base, candidate) : candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace drevik
