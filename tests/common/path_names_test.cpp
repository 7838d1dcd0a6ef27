// The three stem rules side by side, on the same paths where they differ.
#include "common/util/path_names.h"

#include <gtest/gtest.h>

namespace {

using kit::path_stem;
using kit::StemRule;

TEST(LastComponentStart, JustPastTheLastSeparatorOfEitherKind) {
  const struct {
    const char* path;
    std::size_t start;
  } cases[] = {
      {"", 0},       {"ui.res", 0}, {"maps\\ui.res", 5}, {"maps/ui.res", 5},
      {"a\\b/c", 4}, {"a/b\\c", 4}, {"maps\\", 5},       {"\\", 1},
  };
  // Either separator counts and the later one wins: in "a\\b/c" the '/' at index 3 gives 4. A
  // trailing separator, as in "maps\\", gives the whole length, so the last component is empty.
  for (const auto& c : cases) EXPECT_EQ(kit::last_component_start(c.path), c.start) << c.path;
}

TEST(PathStem, EachRuleOnTheSamePaths) {
  const struct {
    const char* path;
    const char* last_dot;    // last_dot_not_first_byte
    const char* first_dot;   // first_dot_not_first_byte
    // Dots before the last separator never count, as "my.dir\\file" shows. The rules split on a
    // dot that opens the last component: the first two keep it in the stem, the third cuts there
    // and leaves ".". The third also turns an empty last component into ".".
    const char* empty_here;  // first_dot_empty_is_here
  } cases[] = {
      {"ui.res", "ui", "ui", "ui"},
      {"a.b.c", "a.b", "a", "a"},
      {"noext", "noext", "noext", "noext"},
      {"trailing.", "trailing", "trailing", "trailing"},
      {".hidden", ".hidden", ".hidden", "."},
      {".cache.bin", ".cache", ".cache", "."},
      {".", ".", ".", "."},
      {"", "", "", "."},
      {"data\\ui.bin", "data\\ui", "data\\ui", "data\\ui"},
      {"data/ui.bin", "data/ui", "data/ui", "data/ui"},
      {"my.dir\\file", "my.dir\\file", "my.dir\\file", "my.dir\\file"},
      {"my.mod/ui.a.b", "my.mod/ui.a", "my.mod/ui", "my.mod/ui"},
      {"..\\data\\ui", "..\\data\\ui", "..\\data\\ui", "..\\data\\ui"},
      {".\\ui.res", ".\\ui", ".\\ui", ".\\ui"},
      {"dir\\.hidden", "dir\\.hidden", "dir\\.hidden", "dir\\."},
      {"maps/.hidden.res", "maps/.hidden", "maps/.hidden", "maps/."},
      {"a.b/c\\d.e.f", "a.b/c\\d.e", "a.b/c\\d", "a.b/c\\d"},
      {"maps\\", "maps\\", "maps\\", "maps\\."},
  };
  // Every path goes through all three rules, and a failing expectation prints the path.
  for (const auto& c : cases) {
    EXPECT_EQ(path_stem(c.path, StemRule::last_dot_not_first_byte), c.last_dot) << c.path;
    EXPECT_EQ(path_stem(c.path, StemRule::first_dot_not_first_byte), c.first_dot) << c.path;
    EXPECT_EQ(path_stem(c.path, StemRule::first_dot_empty_is_here), c.empty_here) << c.path;
  }
}

}  // namespace
