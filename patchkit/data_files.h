// The data files the texture and font subcommands read and change: every file a list of masks
// matches, and a resource file opened and mapped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/platform.h"
#include "texinsert/file_visit.h"

namespace patchkit {

// The arguments MASK... of a texture subcommand: the data files, wildcards allowed.
void add_masks(CLI::App& command, std::vector<std::string>& masks);

// Visits every data file the masks match, every argument taken as a mask on every system (the
// Windows console passes masks on unexpanded). A mask that matches nothing is named in the
// run's report ("patchkit insert textures: MASK matches no file") and ends the walk: false then.
bool visit_masks(std::string_view subcommand, const std::vector<std::string>& masks,
                 const std::function<texinsert::Visit(const kit::FoundFile&)>& visit);

// A resource file, open and mapped whole.
struct OpenedResourceFile {
  kit::File file;
  kit::FileView view;
};

// Opens the resource file `path` with `access`, checks that it can hold a resource file's header
// and maps it with `mode`. On failure says why ("patchkit SUBCOMMAND: ...: cannot open it,
// nothing done") on standard error and returns false.
bool open_resource_file(std::string_view subcommand, const std::string& path,
                        kit::FileAccess access, kit::ViewMode mode, OpenedResourceFile& out);

// "ui.res is not a resource file (one starts with "daeh"): nothing done"
std::string not_resource_file(const std::string& path);

}  // namespace patchkit
