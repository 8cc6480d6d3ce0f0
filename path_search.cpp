#include "path_search.h"

#include <sys/stat.h>

namespace drevik {

bool PathEntries::next(std::string_view& entry) noexcept {
  if (done_) {
    return false;
  }
  const std::size_t colon = rest_.find(':');
  if (colon == std::string_view::npos) {
    entry = rest_;
    done_ = true;
  } else {
    entry = rest_.substr(0, colon);
    rest_.remove_prefix(colon + 1);
  }
  if (entry.empty()) {
    entry = ".";
  }
  return true;
}

void joinPath(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  out += '/';
  out += name;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return !S_ISDIR(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> searchPath(std::string_view name, std::string_view path,
                                      std::string_view base) {
  PathEntries entries(path);
  std::string candidate;
  std::string seen;
  std::string_view dir;
  while (entries.next(dir)) {
    joinPath(candidate, dir, name);
    if (!base.empty() && candidate.front() != '/') {
      joinPath(seen, base, candidate);
    } else {
      seen = candidate;
    }
    if (isExecutableFile(seen)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace drevik
