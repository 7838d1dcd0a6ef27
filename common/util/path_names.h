// The stem of a path's last component: what each program names its outputs after. Both '\' and
// '/' separate components on every system, because the programs' own paths use '\'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kit {

// Where the last component of `path` starts: just past its last '\' or '/', or 0.
std::size_t last_component_start(std::string_view path);

// The three ways the programs cut the extension off the last component. Side by side, because
// they differ on purpose:
enum class StemRule {
  // "a.b.c" -> "a.b", ".hidden" -> ".hidden". The string inserter's error log: only the last
  // extension is replaced by ".err", so the log sits beside the target under its own name.
  last_dot_not_first_byte,
  // "a.b.c" -> "a", ".cache.bin" -> ".cache". The texture inserter's folders: every part of a
  // data file (data.part1.bin) shares its base's folders, and no path starts with a separator.
  first_dot_not_first_byte,
  // "a.b.c" -> "a", ".res" -> ".". The font data inserter's folder tree: the name ends at its
  // first dot, and a name with nothing before it means the file's own folder.
  first_dot_empty_is_here,
};

// `path` with the extension of its last component cut off by `rule`; the folders before the
// last component are kept as they are.
std::string path_stem(std::string_view path, StemRule rule);

}  // namespace kit
