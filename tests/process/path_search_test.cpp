#include "process/path_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using testing_support::TempDir;

std::vector<std::string> entriesOf(std::string_view path) {
  drevik::PathEntries entries(path);
  std::vector<std::string> out;
  while (const std::optional<std::string_view> e = entries.next()) {
    out.emplace_back(*e);
  }
  return out;
}

TEST(PathEntries, SplitsAtColonsWithEmptyEntriesAsDot) {
  const struct {
    std::string_view path;
    std::vector<std::string> entries;
  } cases[] = {
      {"", {"."}},
      {"/bin", {"/bin"}},
      {"/bin:/usr/bin", {"/bin", "/usr/bin"}},
      {":/bin", {".", "/bin"}},
      {"/bin:", {"/bin", "."}},
      {"/bin::/usr/bin", {"/bin", ".", "/usr/bin"}},
      {":", {".", "."}},
      {"rel/dir:.", {"rel/dir", "."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entriesOf(c.path), c.entries) << "PATH=\"" << c.path << '"';
  }
}

// One file or folder in a layout: where it is, relative to the test's
// root, and what it is.
struct Node {
  std::string path;
  enum Kind { exe, plain, dir, link, dangling } kind;
  mode_t mode = 0755;
};

void build(const TempDir& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    const std::string full = root / n.path;
    const std::string parent = full.substr(0, full.rfind('/'));
    std::string partial;
    for (std::size_t i = 1; i <= parent.size(); ++i) {
      if (i == parent.size() || parent[i] == '/') {
        ::mkdir(parent.substr(0, i).c_str(), 0755);
      }
    }
    switch (n.kind) {
      case Node::exe:
        testing_support::writeFile(full, "#!/bin/sh\n", static_cast<int>(n.mode));
        break;
      case Node::plain:
        testing_support::writeFile(full, "data\n", 0644);
        break;
      case Node::dir:
        ASSERT_EQ(::mkdir(full.c_str(), 0755), 0) << full;
        break;
      case Node::link:
        testing_support::writeFile(full + ".target", "#!/bin/sh\n", 0755);
        ASSERT_EQ(::symlink((full + ".target").c_str(), full.c_str()), 0);
        break;
      case Node::dangling:
        ASSERT_EQ(::symlink((full + ".missing").c_str(), full.c_str()), 0);
        break;
    }
  }
}

std::string expand(const std::string& text, const std::string& root) {
  std::string out;
  for (char ch : text) {
    if (ch == '@') {
      out += root;
    } else {
      out += ch;
    }
  }
  return out;
}

class ChangeDir {
 public:
  explicit ChangeDir(const std::string& to) : from_(getcwd(nullptr, 0)) {
    EXPECT_EQ(::chdir(to.c_str()), 0);
  }
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;
  ~ChangeDir() {
    EXPECT_EQ(::chdir(from_), 0);
    free(from_);
  }

 private:
  char* from_;
};

TEST(SearchPath, FollowsTheLayoutsOfPath) {
  // "@" stands for the test's root, which is also the working directory.
  const struct {
    const char* what;
    std::vector<Node> layout;
    std::string path;
    std::string found;  // empty: nothing found
  } cases[] = {
      {"first match wins", {{"a/prog", Node::exe}, {"b/prog", Node::exe}}, "@/a:@/b", "@/a/prog"},
      {"later entry when earlier lacks it", {{"b/prog", Node::exe}}, "@/a:@/b", "@/b/prog"},
      {"empty entry is the working directory",
       {{"prog", Node::exe}, {"b/prog", Node::exe}},
       ":@/b",
       "./prog"},
      {"trailing empty entry", {{"prog", Node::exe}}, "@/a:", "./prog"},
      {"empty PATH is the working directory", {{"prog", Node::exe}}, "", "./prog"},
      {"directory named like the program",
       {{"a/prog", Node::dir}, {"b/prog", Node::exe}},
       "@/a:@/b",
       "@/b/prog"},
      {"file without execute bits",
       {{"a/prog", Node::plain}, {"b/prog", Node::exe}},
       "@/a:@/b",
       "@/b/prog"},
      {"any one execute bit will do", {{"a/prog", Node::exe, 0601}}, "@/a", "@/a/prog"},
      {"symlink to a program", {{"a/prog", Node::link}}, "@/a", "@/a/prog"},
      {"dangling symlink",
       {{"a/prog", Node::dangling}, {"b/prog", Node::exe}},
       "@/a:@/b",
       "@/b/prog"},
      {"relative entry", {{"rel/prog", Node::exe}}, "rel", "rel/prog"},
      {"nothing found", {{"a/other", Node::exe}, {"b/prog", Node::plain}}, "@/a:@/b:@/c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    build(root, c.layout);
    ChangeDir here(root.path());
    const std::optional<std::string> got = drevik::searchPath("prog", expand(c.path, root.path()));
    if (c.found.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, expand(c.found, root.path()));
    }
  }
}

// For a child started in another folder, a relative entry means a folder
// below that one, and the path found stays relative to it.
TEST(SearchPath, RelativeEntriesAreTakenFromTheBase) {
  TempDir root;
  build(root,
        {{"base/bin/prog", Node::exe}, {"bin/other/prog", Node::exe}, {"abs/prog", Node::exe}});
  ChangeDir here(root.path());
  const std::string base = root / "base";
  const struct {
    const char* what;
    std::string path;
    std::string found;
  } cases[] = {
      {"relative entry below the base", "bin", "bin/prog"},
      {"empty entry is the base", ":", ""},
      {"not below the working directory", "bin/other", ""},
      {"absolute entry as it is", root / "abs", root / "abs/prog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> got = drevik::searchPath("prog", c.path, base);
    EXPECT_EQ(got.value_or(""), c.found);
  }
}

TEST(SearchPath, SkipsEntriesTooLongOrStrangeAndFindsALaterMatch) {
  TempDir root;
  build(root, {{"bin/prog", Node::exe}});
  std::string path;
  for (int i = 0; i < 5000; ++i) {
    path += root.path() + "/missing" + std::to_string(i) + ":";
  }
  path += std::string(PATH_MAX + 10, 'x') + ":";
  path += std::string("/\xff\xfe\x80not-utf8:");
  path += root / "bin";
  const std::optional<std::string> got = drevik::searchPath("prog", path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, root / "bin/prog");
}

}  // namespace
