// patchkit project status [DIR]: what each file of the project holds now, against what the
// project recorded: the original, the translation, something else, or nothing.
#include <span>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/front.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

// ", 147 bytes differ from the original": the bytes of the ranges the project keeps that the
// file holds otherwise now; empty when the project keeps none of them.
std::string differing_note(const OpenedProject& opened, const TargetRecord& record) {
  Originals originals;
  if (read_originals(join_path(opened.folder, originals_path(record.path)), originals)) return {};
  std::error_code why;
  const kit::File file =
      kit::File::open(join_path(opened.application, record.path), kit::FileAccess::read, why);
  if (!file) return {};
  const std::uint64_t size = file.size(why);
  if (why) return {};
  std::vector<kit::ByteRange> ranges;
  std::uint64_t differing = 0;
  if (differing_ranges(file, size, originals.ranges, originals.filler(), ranges, differing)) {
    return {};
  }
  return ", " + sorvane::with_thousands(differing) + " bytes differ from the original";
}

}  // namespace

int run_project_status(const std::string& folder) {
  OpenedProject opened;
  if (!open_project(folder, "project status", opened)) return kFailed;
  std::size_t original = 0, translated = 0, changed = 0, missing = 0;
  for (const TargetRecord& record : opened.project.targets) {
    const TargetNow now = examine_target(opened.application, record.path);
    std::string state;
    if (now.kind == TargetNow::Kind::missing) {
      state = "missing";
      ++missing;
    } else if (now.kind != TargetNow::Kind::present) {
      state = describe_target_problem(now);
      ++changed;
    } else if (now.size == record.size && now.sha256 == record.sha256) {
      state = "original";
      ++original;
    } else if (record.translated_sha256 && now.sha256 == *record.translated_sha256) {
      state = "translated" + differing_note(opened, record);
      ++translated;
    } else {
      state = "changed since (size " + sorvane::with_thousands(now.size) + ", original " +
              sorvane::with_thousands(record.size) + ")";
      ++changed;
    }
    kit::console_print("%s: %s\n", record.path.c_str(), state.c_str());
  }
  const std::string summary =
      std::to_string(opened.project.targets.size()) + " targets: " + std::to_string(original) +
      " original, " + std::to_string(translated) + " translated, " + std::to_string(changed) +
      " changed since, " + std::to_string(missing) + " missing";
  print_line(summary);
  return finished(changed + missing > 0);
}

}  // namespace patchkit
