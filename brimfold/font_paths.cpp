#include "brimfold/font_paths.h"

#include "common/util/path_names.h"

namespace brimfold {
namespace {

constexpr bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// A component that is or may become ".." on some system.
bool climbs(std::string_view component) {
  std::size_t dots = 0;
  for (char c : component) {
    if (c == '.') {
      ++dots;
    } else if (c != ' ') {
      return false;
    }
  }
  return dots >= 2;
}

// A component that Windows opens as a device whatever folder it stands in: CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, CONIN$ and CONOUT$, in any case, with any extension.
bool names_device(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string base_name(std::string_view file_path) {
  return kit::path_stem(file_path, kit::StemRule::first_dot_empty_is_here);
}

std::string folder_path(std::string_view base, std::string_view name, std::size_t length) {
  std::string path(base);
  path += '\\';
  path += name.substr(0, length);
  return path;
}

std::string font_data_path(std::string_view base, std::string_view name,
                           std::string_view extension) {
  std::string path = folder_path(base, name, name.size());
  path += '.';
  path += extension.substr(0, 4);
  return path;
}

NameCheck check_name(std::string_view base, std::string_view name) {
  if (!name.empty() && is_separator(name.front())) return NameCheck::outside_folder;
  if (name.find(':') != std::string_view::npos) return NameCheck::outside_folder;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      const std::string_view component = name.substr(start, i - start);
      if (climbs(component) || names_device(component)) return NameCheck::outside_folder;
      start = i + 1;
    }
  }
  // base + "\" + name + ".font"
  if (base.size() + 6 > kLongestPath || name.size() > kLongestPath - 6 - base.size()) {
    return NameCheck::too_long;
  }
  return NameCheck::usable;
}

}  // namespace brimfold
