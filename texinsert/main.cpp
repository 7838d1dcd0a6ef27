// texinsert: copies DDS pixel data into the texture records found in every file the masks match.
// Each file is recovered from a killed run's journal, planned over a private image of it, and
// changed only through its target handle; the "Inserted" lines follow a commit that stood.
#include "common/engine/change_report.h"
#include "common/platform/platform.h"
#include "texinsert/file_visit.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/record_walk.h"

using texinsert::error_box;
using texinsert::Visit;

namespace {

// Shows `text` in a message box; the run ends there.
Visit stop(const std::string& text) {
  error_box(text);
  return Visit::stop;
}

Visit insert_into(const kit::FoundFile& entry) {
  // Opened where the search found it; the texture folders stay relative to this folder.
  kit::Target target;
  const kit::Target::Opening opening = target.open(entry.path, kit::TargetUse::change);
  if (opening.stopped()) return stop(opening.line);
  if (!opening.line.empty()) kit::console_print("%s\n", opening.line.c_str());
  if (opening.cannot_open()) return stop("Cannot Open File");
  kit::File& file = target.file();
  std::error_code why;
  kit::FileView view = kit::FileView::map(file, kit::ViewMode::private_copy, why);
  if (!view) {
    error_box("Memory Luck!");
    return Visit::next;
  }
  kit::FileView ahead = texinsert::read_ahead_view(file, view);
  const std::string base = texinsert::base_name(entry.name);
  kit::create_output_folders(texinsert::texture_folders(base));

  texinsert::DdsFiles source(file);
  const texinsert::InsertionPlan plan = texinsert::plan_insertions(
      view.data(), view.size(), base, source,
      {.on_refusal = error_box,
       .original = ahead.data(),
       .image_view = &view,
       // The parts the second thread has searched are let go: a large file is not held whole.
       .part_searched =
           [&ahead](std::size_t part) {
             ahead.trim(part * texinsert::RecordWalk::kPartSize, texinsert::RecordWalk::kPartSize);
           },
       .walked = {}});
  // A file that changed under the scan may also have failed a read into its image: that is
  // the failure to name.
  if (const std::error_code fault = texinsert::changed_under(file, view, ahead)) {
    return stop(kit::io_failure_text(entry.path, fault));
  }
  if (!plan.failure.empty()) return stop(plan.failure);

  const kit::TargetOutcome outcome =
      target.change(plan.change, texinsert::image_bytes({view.data(), view.size()}));
  if (outcome.failed()) return stop(kit::change_failure_text(entry.path, outcome));
  texinsert::print_inserted(plan);
  return Visit::next;
}

}  // namespace

int main(int argc, char** argv) {
  return texinsert::for_each_data_file(texinsert::arguments_of(argc, argv), insert_into);
}
