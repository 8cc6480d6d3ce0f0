#include "process/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<char*> pointersTo(std::vector<std::string>& in) {
  std::vector<char*> env;
  for (std::string& s : in) {
    env.push_back(s.data());
  }
  env.push_back(nullptr);
  return env;
}

std::vector<std::string> texts(const std::vector<char*>& env) {
  EXPECT_EQ(env.back(), nullptr);
  std::vector<std::string> out;
  for (char* e : env) {
    if (e != nullptr) {
      out.emplace_back(e);
    }
  }
  return out;
}

std::vector<std::string> collapse(std::vector<std::string> in) {
  return texts(drevik::collapseEnvironment(pointersTo(in).data()));
}

// What the environment handed on holds: the collapse where one was made,
// else `in` itself; nullopt where `in` was handed on as it is.
std::optional<std::vector<std::string>> collapsedIfRepeated(std::vector<std::string> in) {
  std::optional<std::vector<char*>> got = drevik::collapsedIfRepeated(pointersTo(in).data());
  if (!got) {
    return std::nullopt;
  }
  return texts(*got);
}

TEST(CollapseEnvironment, KeepsEachNameOnceWithTheLaterValueInTheFirstPlace) {
  const struct {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"empty", {}, {}},
      {"no duplicates", {"A=1", "B=2", "C=3"}, {"A=1", "B=2", "C=3"}},
      {"later value, first place", {"A=1", "B=2", "A=3"}, {"A=3", "B=2"}},
      {"three times", {"A=1", "A=2", "B=x", "A=3"}, {"A=3", "B=x"}},
      {"several names", {"A=1", "B=1", "A=2", "B=2", "C=1"}, {"A=2", "B=2", "C=1"}},
      {"empty value replaces", {"A=x", "A="}, {"A="}},
      {"empty value replaced", {"A=", "B=", "A=y"}, {"A=y", "B="}},
      {"= inside the value", {"A=b=c", "B=1", "A=d=e="}, {"A=d=e=", "B=1"}},
      {"names that are prefixes", {"PATH=1", "PATHX=2", "PAT=3"}, {"PATH=1", "PATHX=2", "PAT=3"}},
      {"empty name", {"=x", "A=1", "=y"}, {"=y", "A=1"}},
      {"entry without =", {"FOO", "FOO=1", "BAR"}, {"FOO", "FOO=1", "BAR"}},
      {"repeated entry without =", {"FOO", "A=1", "FOO"}, {"FOO", "A=1"}},
      {"case matters", {"a=1", "A=2"}, {"a=1", "A=2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapse(c.in), c.out) << c.what;
  }
}

// Handed on as it is exactly where the collapse would change nothing.
TEST(CollapsedIfRepeated, CollapsesOnlyWhereANameRepeats) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"A=1"},
      {"A=1", "B=2", "C=3"},
      {"A=1", "B=2", "A=3"},
      {"A=x", "A="},
      {"PATH=1", "PATHX=2", "PAT=3"},
      {"=x", "A=1", "=y"},
      {"FOO", "FOO=1", "BAR"},
      {"FOO", "A=1", "FOO"},
      {"a=1", "A=2"},
      // Apart in one byte only, within the first or the last eight.
      {"LONG_NAME_1_OF_THE_RUN=a", "LONG_NAME_2_OF_THE_RUN=b", "LONG_NAME_3_OF_THE_RUN=c"},
      {"LONG_NAME_1_OF_THE_RUN=a", "LONG_NAME_2_OF_THE_RUN=b", "LONG_NAME_1_OF_THE_RUN=c"},
      {"A_NAME_OF_THE_RUN_1=a", "A_NAME_OF_THE_RUN_2=b", "B_NAME_OF_THE_RUN_1=c"},
      {"SHORT", "SHORT="},
  };
  for (const std::vector<std::string>& in : cases) {
    const std::vector<std::string> collapsed = collapse(in);
    const std::optional<std::vector<std::string>> got = collapsedIfRepeated(in);
    if (collapsed == in) {
      EXPECT_EQ(got, std::nullopt) << ::testing::PrintToString(in);
    } else {
      EXPECT_EQ(got, collapsed) << ::testing::PrintToString(in);
    }
  }
}

// Above and below the size at which the check hands over to the collapse,
// with names apart only in a few bytes of their middle.
TEST(CollapsedIfRepeated, LargeEnvironmentsWithAndWithoutARepeat) {
  for (const int n : {300, 512, 513, 5000}) {
    std::vector<std::string> in;
    for (int i = 0; i < n; ++i) {
      in.push_back("VARIABLE_" + std::to_string(10000 + i) +
                   "_OF_A_RUNNER=" + std::string(40, 'v'));
    }
    EXPECT_EQ(collapsedIfRepeated(in), std::nullopt) << n;
    std::vector<std::string> repeated = in;
    repeated.push_back("VARIABLE_" + std::to_string(10000 + n / 2) + "_OF_A_RUNNER=later");
    const std::optional<std::vector<std::string>> got = collapsedIfRepeated(repeated);
    ASSERT_NE(got, std::nullopt) << n;
    ASSERT_EQ(got->size(), in.size()) << n;
    EXPECT_EQ((*got)[static_cast<std::size_t>(n / 2)], repeated.back()) << n;
  }
}

// Forty environments of 500 short names each, and each again with its
// last name repeated: wherever the check's table holds a name, up to its
// last slot and round to its first, the names are told apart and the
// repeat is found (under the sanitizers, no look past the table's end).
TEST(CollapsedIfRepeated, EveryPlaceInTheCheckTellsNamesApart) {
  for (int first = 0; first < 20000; first += 500) {
    std::vector<std::string> in;
    for (int i = first; i < first + 500; ++i) {
      in.push_back("NAME_" + std::to_string(i) + "=x");
    }
    EXPECT_EQ(collapsedIfRepeated(in), std::nullopt) << first;
    std::vector<std::string> repeated = in;
    repeated.push_back("NAME_" + std::to_string(first + 499) + "=later");
    const std::optional<std::vector<std::string>> got = collapsedIfRepeated(repeated);
    ASSERT_NE(got, std::nullopt) << first;
    ASSERT_EQ(got->size(), in.size()) << first;
    EXPECT_EQ(got->back(), repeated.back()) << first;
  }
}

TEST(CollapsedIfRepeated, NullEnvironmentGivesAnEmptyOne) {
  const std::optional<std::vector<char*>> got = drevik::collapsedIfRepeated(nullptr);
  ASSERT_NE(got, std::nullopt);
  ASSERT_EQ(got->size(), 1U);
  EXPECT_EQ((*got)[0], nullptr);
}

TEST(CollapseEnvironment, NullEnvironmentGivesAnEmptyOne) {
  const std::vector<char*> got = drevik::collapseEnvironment(nullptr);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0], nullptr);
}

TEST(CollapseEnvironment, HundredThousandEntriesWithManyDuplicates) {
  std::vector<std::string> in;
  for (int i = 0; i < 100000; ++i) {
    in.push_back("V" + std::to_string(i % 1000) + "=" + std::to_string(i));
  }
  const std::vector<std::string> out = collapse(in);
  ASSERT_EQ(out.size(), 1000U);
  for (int k = 0; k < 1000; ++k) {
    EXPECT_EQ(out[static_cast<std::size_t>(k)],
              "V" + std::to_string(k) + "=" + std::to_string(99000 + k));
  }
}

TEST(EnvironmentValue, MatchesTheWholeNameOnly) {
  const struct {
    std::vector<std::string> env;
    const char* value;  // nullptr: not set
  } cases[] = {
      {{"PATHX=/x"}, nullptr},
      {{"PAT=/p", "XPATH=/y"}, nullptr},
      {{"PATH"}, nullptr},
      {{"PATHX=/x", "PATH=/bin"}, "/bin"},
      {{"PATH="}, ""},
      {{"PATH=a=b"}, "a=b"},
      {{"PATH=/first", "HOME=/", "PATH=/later"}, "/later"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> copy = c.env;
    std::vector<char*> env;
    for (std::string& e : copy) {
      env.push_back(e.data());
    }
    env.push_back(nullptr);
    const char* got = drevik::environmentValue(env.data(), "PATH");
    if (c.value == nullptr) {
      EXPECT_EQ(got, nullptr) << ::testing::PrintToString(c.env);
    } else {
      ASSERT_NE(got, nullptr) << ::testing::PrintToString(c.env);
      EXPECT_STREQ(got, c.value);
    }
  }
}

}  // namespace
