// patchkit extract fonts FILE [--force]: brimfold-extract's walk, keeping font data files that
// differ from what would be written unless told otherwise, with a summary.
#include <optional>
#include <string>

#include "brimfold/font_extract.h"
#include "common/platform/platform.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/data_files.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"

namespace patchkit {
namespace {

constexpr std::string_view kName = "extract fonts";
using Status = brimfold::FontExtraction::Status;

}  // namespace

int run_extract_fonts(const ExtractFontsOptions& options) {
  const std::string& path = options.file;
  // A file a killed insert left half written is rolled back before anything is read from it.
  OpenedResourceFile opened;
  if (!open_resource_file(kName, path, kit::TargetUse::read, kit::ViewMode::read_only, opened)) {
    return kFailed;
  }

  brimfold::FontExtractOptions walk;
  walk.existing = options.force ? brimfold::ExistingOutput::replace
                                : brimfold::ExistingOutput::keep_if_different;
  walk.show = [](const std::string& text, const std::string& caption) {
    print_line("refused: " + message_line(text, caption));
  };
  walk.refused_entry = [](const std::string& plain) { print_line("refused: " + plain); };
  walk.extracted = [](const std::string& written) { print_line(written + " - Extracted"); };
  std::optional<Progress> progress;
  walk.walked = walk_progress(progress, std::string(kName) + " " + path, "entries");
  const brimfold::FontExtraction done =
      brimfold::extract_font_data_files(opened.file(), opened.view, path, walk);
  progress.reset();
  switch (done.status) {
    case Status::done:
      break;
    case Status::not_resource_file:
      return fail(kName, not_resource_file(path));
    default:
      return fail(kName, done.failure);
  }
  for (const std::string& kept : done.kept) print_line(kept_line(kept));
  const std::uint64_t refused = done.refused_entries + done.refused_outputs;
  print_line(summary_line({{done.written, "extracted"},
                           {done.unchanged, "unchanged"},
                           {done.kept.size(), "kept"},
                           {refused, "refused"},
                           {done.failed, "failed"}}));
  return finished(refused + done.kept.size() + done.failed > 0);
}

}  // namespace patchkit
