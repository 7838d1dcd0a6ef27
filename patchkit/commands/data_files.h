// The data files the texture and font subcommands read and change: every file a list of masks
// matches, and a resource file opened and mapped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "texinsert/extracted_list.h"
#include "texinsert/file_visit.h"

namespace patchkit {

// Visits every data file the masks match, every argument taken as a mask on every system (the
// Windows console passes masks on unexpanded). A mask that matches nothing is named in the
// run's report ("patchkit insert textures: MASK matches no file") and ends the walk: false then.
bool visit_masks(std::string_view subcommand, const std::vector<std::string>& masks,
                 const std::function<texinsert::Visit(const kit::FoundFile&)>& visit);

// The lists of extracted files (texinsert/extracted_list.h) of the texture folders, read once
// each.
class ExtractedLists {
 public:
  // The list kept in `folder`; empty when it has none or it cannot be read.
  texinsert::ExtractedList& of(const std::string& folder);
  // True when the file at `path` is as the extraction that wrote it left it, by the list beside
  // it: the same size and time written, or (a file copied or touched) the same size and CRC-32.
  bool untouched(const std::string& path);
  const std::map<std::string, texinsert::ExtractedList>& all() const { return lists_; }

 private:
  std::map<std::string, texinsert::ExtractedList> lists_;  // by folder
};

// A resource file, open through its target handle and mapped whole.
struct OpenedResourceFile {
  kit::Target target;
  kit::FileView view;
  const kit::File& file() const { return target.file(); }
};

// Opens the resource file `path` for `use` (open_target: locked, rolled back from a killed run's
// journal but for a dry run, the rollback line printed), checks that it can hold a resource
// file's header and maps it with `mode`. On failure says why ("patchkit SUBCOMMAND: ...: cannot
// open it, nothing done") on standard error and returns false.
bool open_resource_file(std::string_view subcommand, const std::string& path, kit::TargetUse use,
                        kit::ViewMode mode, OpenedResourceFile& out);

// "ui.res is not a resource file (one starts with "daeh"): nothing done"
std::string not_resource_file(const std::string& path);

}  // namespace patchkit
