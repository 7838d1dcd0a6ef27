// The paths of the font data insertion run: base name, folders, font data file, refused names.
#include "brimfold/font_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using brimfold::base_name;
using brimfold::check_name;
using brimfold::NameCheck;

// The cut itself is kit::path_stem's (common tests); here, which rule the base name takes.
TEST(BaseName, CutAtTheFirstDotOfTheLastComponent) {
  // The last component is cut at its first dot rather than its last, so the ".a.res" part goes.
  EXPECT_EQ(base_name("maps\\ui.a.res"), "maps\\ui");
  // Dots in folder components are never cut points; a last component with no dot leaves the name
  // whole.
  EXPECT_EQ(base_name("my.mod/ui"), "my.mod/ui");
  EXPECT_EQ(base_name("my.mod\\ui.res"), "my.mod\\ui");  // never "my", a folder not named
  // A leading dot stays, so ".res" leaves "." and the last component never ends up empty.
  EXPECT_EQ(base_name("maps\\.res"), "maps\\.");
}

// The result is the base, a backslash, then the first n bytes of the name, wherever they end: 2
// bytes of "ui\fonts\big" give "ui".
TEST(FolderPath, BaseBackslashAndTheNamesFirstBytes) {
  EXPECT_EQ(brimfold::folder_path("ui", "ui\\fonts\\big", 2), "ui\\ui");
  EXPECT_EQ(brimfold::folder_path("ui", "ui\\fonts\\big", 8), "ui\\ui\\fonts");
  EXPECT_EQ(brimfold::folder_path("base", "a/b", 1), "base\\a");
  // Zero bytes still adds the backslash.
  EXPECT_EQ(brimfold::folder_path("base", "a/b", 0), "base\\");
}

// The name's own separators are kept as they are; only the join after the base is a backslash.
TEST(FontDataPath, BaseNameAndExtension) {
  EXPECT_EQ(brimfold::font_data_path("ui", "ui\\fonts\\big", "font"), "ui\\ui\\fonts\\big.font");
  EXPECT_EQ(brimfold::font_data_path("base", "a/b", "font"), "base\\a/b.font");
  EXPECT_EQ(brimfold::font_data_path(".", "", "font"), ".\\.font");
}

TEST(CheckName, OrdinaryNamesAreUsable) {
  for (const char* name : {"fonts\\big", "a/b", "", "big", "a..b", "..a", "a..", ".hidden", "a/./b",
                           ".", "a\\", "a//b", "x y", "\xC0\xFF"}) {
    EXPECT_EQ(check_name("ui", name), NameCheck::usable) << name;
  }
}

// Any colon is refused, as is any component made only of dots and spaces other than a lone ".",
// such as "..." or ". .".
TEST(CheckName, NamesLeadingOutsideTheBaseFolderAreRefused) {
  for (const char* name :
       {"..\\x", "../x", "..", "a\\..\\..\\x", "a/..", "a/../b", "/abs", "\\abs", "\\\\server\\x",
        "C:x", "C:\\x", "c:/x", "a\\C:x", "a:b", "...", ".. ", ". .", "a/.../b", "a\\. ..\\b"}) {
    EXPECT_EQ(check_name("ui", name), NameCheck::outside_folder) << name;
  }
}

// Matching ignores case, works in any component, and still applies with an extension or a trailing
// space before one.
TEST(CheckName, WindowsDeviceNamesAreRefused) {
  for (const char* name : {"CON", "con", "fonts\\nul", "Aux.font", "prn/x", "COM1", "lpt9.a.b",
                           "fonts/CON .x", "conin$", "CONOUT$"}) {
    EXPECT_EQ(check_name("ui", name), NameCheck::outside_folder) << name;
  }
  // Only the exact stems count: COM and LPT need one digit from 1 to 9, and a device word after a
  // dot is only an extension.
  for (const char* name : {"CONSOLE", "COM", "COM0", "COM10", "LPT", "xNUL", "nul_font", "a.CON"}) {
    EXPECT_EQ(check_name("ui", name), NameCheck::usable) << name;
  }
}

TEST(CheckName, NamesTooLongForAnyPathAreRefused) {
  const std::string base = "ui";
  // "ui" + "\" + name + ".font" is exactly the longest path.
  const std::string longest(brimfold::kLongestPath - base.size() - 6, 'a');
  EXPECT_EQ(check_name(base, longest), NameCheck::usable);
  EXPECT_EQ(brimfold::font_data_path(base, longest, "font").size(), brimfold::kLongestPath);
  EXPECT_EQ(check_name(base, longest + "a"), NameCheck::too_long);
  // The base alone can exceed the limit, even with an empty name.
  EXPECT_EQ(check_name(std::string(brimfold::kLongestPath, 'b'), ""), NameCheck::too_long);
  // A base of kLongestPath - 6 bytes, plus "\" and ".font", comes to exactly the limit.
  EXPECT_EQ(check_name(std::string(brimfold::kLongestPath - 6, 'b'), ""), NameCheck::usable);
}

}  // namespace
