/*
 * Registers the MASK arguments and visits every data file the masks match, reporting each mask
 * that matches nothing. It also opens a resource file, checks its size and maps it, reporting each
 * failed step on standard error and returning false.
 */
#include "patchkit/data_files.h"

#include <cstdint>
#include <system_error>

#include "common/change_report.h"
#include "patchkit/front.h"

namespace patchkit {

void add_masks(CLI::App& command, std::vector<std::string>& masks) {
  command.add_option("MASK", masks, "data files (wildcards allowed)")->required();
}

bool visit_masks(std::string_view subcommand, const std::vector<std::string>& masks,
                 const std::function<texinsert::Visit(const kit::FoundFile&)>& visit) {
  // The no-match callback clears this flag, so the result is false if any mask matched nothing.
  bool every_mask_matched = true;
  texinsert::WalkOptions walk;
  // Every argument is taken as a mask.
  walk.every_argument = true;
  walk.on_no_match = [&](const std::string& mask) {
    report_failure(subcommand, mask + " matches no file");
    every_mask_matched = false;
  };
  texinsert::for_each_data_file(masks, visit, walk);
  return every_mask_matched;
}

bool open_resource_file(std::string_view subcommand, const std::string& path,
                        kit::FileAccess access, kit::ViewMode mode, OpenedResourceFile& out) {
  std::error_code why;
  out.file = kit::File::open(path, access, why);
  if (!out.file) {
    fail(subcommand, kit::io_failure_text(path, why) + ": cannot open it, nothing done");
    return false;
  }
  const std::uint64_t size = out.file.size(why);
  if (why) {
    fail(subcommand, kit::io_failure_text(path, why));
    return false;
  }
  // A file of fewer than 4 bytes cannot start with the resource file's mark, so it is rejected
  // before it is mapped.
  if (size < 4) {
    fail(subcommand, not_resource_file(path));
    return false;
  }
  out.view = kit::FileView::map(out.file, mode, why);
  if (!out.view) {
    fail(subcommand, kit::io_failure_text(path, why) + ": cannot map it, nothing done");
    return false;
  }
  return true;
}

std::string not_resource_file(const std::string& path) {
  return path + " is not a resource file (one starts with \"daeh\"): nothing done";
}

}  // namespace patchkit
