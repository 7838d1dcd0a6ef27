/*
 * Cuts a path's last component at the dot its rule picks, keeping the folders before it unchanged.
 */
#include "common/util/path_names.h"

#include <algorithm>

namespace kit {

std::size_t last_component_start(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

std::string path_stem(std::string_view path, StemRule rule) {
  const std::size_t component = last_component_start(path);
  const std::string_view name = path.substr(component);
  std::size_t dot = std::string_view::npos;
  switch (rule) {
    case StemRule::last_dot_not_first_byte:
      dot = name.rfind('.');
      if (dot == 0) dot = std::string_view::npos;
      break;
    case StemRule::first_dot_not_first_byte:
      dot = name.find('.', 1);
      break;
    case StemRule::first_dot_empty_is_here:
      dot = name.find('.');
      break;
  }
  // With no dot found, npos exceeds any size, so min keeps the whole name.
  std::string stem(path.substr(0, component + std::min(dot, name.size())));
  // A dot at the name's first byte leaves an empty name: "dir/.res" becomes "dir/.".
  if (rule == StemRule::first_dot_empty_is_here && stem.size() == component) stem += '.';
  return stem;
}

}  // namespace kit
