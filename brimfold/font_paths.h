// The paths of the font data insertion run: the base name, the folders an entry's name calls
// for, the font data file, and the names that may not be used.
//
// Paths are built with '\' as the separator, as the run's formats have it; the run passes
// them through kit::native_path before they reach the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimfold {

// The longest path any system takes (Windows' limit; POSIX's PATH_MAX is shorter). A font data
// path longer than this could never be opened, so such a name is refused instead of built.
constexpr std::size_t kLongestPath = 32767;

// The resource file's path cut at the first dot of its last component; '\' and '/' both end a
// component: "ui.res" gives "ui", "maps\ui.res" "maps\ui", ".\ui.res" ".\ui", "my.mod\ui.res"
// "my.mod\ui". When the last component would be empty (".res", "maps\.res") it becomes ".", the
// file's own folder, so no built path starts with a separator.
std::string base_name(std::string_view file_path);

// "%s%s%s" of the base name, "\" and the first `length` bytes of the name: one folder on the
// entry's path.
std::string folder_path(std::string_view base, std::string_view name, std::size_t length);

// "%s\%s.%c%c%c%c" of the base name, the name and the four bytes of the extension.
std::string font_data_path(std::string_view base, std::string_view name,
                           std::string_view extension);

enum class NameCheck {
  usable,
  outside_folder,  // the name could lead outside the base folder
  too_long,        // its font data path would be longer than kLongestPath
};

// Whether an entry's name may be used under the base folder. A name leads outside when it
// starts with a separator (an absolute path), holds a colon (a drive letter such as "C:", or a
// Windows stream), or has a component of two or more dots with nothing but dots and spaces
// ("..", and the forms that Windows trims to ".."), or a component that Windows takes for a
// device wherever it stands (CON, NUL, COM1, ... with any extension); '\' and '/' both separate
// components.
NameCheck check_name(std::string_view base, std::string_view name);

}  // namespace brimfold
