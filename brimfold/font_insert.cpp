/*
 * Fills the character blocks of a resource file's font entries in place inside its image and turns
 * the filled blocks into one change for kit::Target. plan_font_insertion_in_image walks the index
 * over any image: it examines each entry, collects refusal messages and hands each usable entry to
 * a filler callback that writes into the image itself. fill_from_file is the filler that reads a
 * font data file from disk. plan_font_insertion runs the walk over a file's view with that filler
 * and then rechecks the file. commit_font_insertion hands the change and the whole image to the
 * target, and only for a plan whose status is planned.
 */
#include "brimfold/font_insert.h"

#include <cstring>
#include <utility>

#include "brimfold/font_paths.h"
#include "common/engine/change_report.h"

namespace brimfold {

FontFill fill_from_file(const kit::File& file, const ResourceFile& resource,
                        const EntryExamination& font, std::error_code& why,
                        const std::string& root) {
  std::error_code ignored;
  std::string path = font.font_data_path;
  // The root is joined with a slash unless it already ends in one. For example, root "fonts" and
  // path "a\b.font" become native_path("fonts/a\b.font").
  if (!root.empty()) {
    const bool ends = root.back() == '/' || root.back() == '\\';
    path = kit::native_path(root + (ends ? "" : "/") + path);
  }
  const kit::File font_data = kit::File::open(path, kit::FileAccess::read, ignored);
  // A missing or unopenable font data file is passed over without a message, as is a path that
  // leads back to the resource file itself.
  if (!font_data || kit::same_file(font_data, file)) return FontFill::passed_over;
  const std::uint64_t font_size = font_data.size(why);
  if (why) return FontFill::read_failed;
  // A size error is returned through why as read_failed. A file too large for the block is
  // too_long, and nothing is written for it.
  if (!font_data_fits(font_size, font.block)) return FontFill::too_long;
  // The file's first four bytes are ignored: the block is filled from position 4 on.
  const std::span<std::uint8_t> filled = clear_block(resource, font.block, font_size);
  why = kit::read_into_image(font_data, 4, filled.data(), filled.size());
  return why ? FontFill::read_failed : FontFill::inserted;
}

FontInsertionPlan plan_font_insertion_in_image(std::uint8_t* image, std::uint64_t size,
                                               const std::string& file_path,
                                               const FontPlanOptions& options,
                                               const FontFiller& fill) {
  using Status = FontInsertionPlan::Status;
  FontInsertionPlan plan;
  // Blocks are filled in place, so the old and new sizes are equal and stay so.
  plan.change.old_size = plan.change.new_size = size;
  // Clearing the ranges keeps a stopped plan from carrying part of the blocks as a change.
  const auto stop = [&](Status status, std::string failure) {
    plan.status = status;
    plan.failure = std::move(failure);
    plan.change.ranges.clear();
    return std::move(plan);
  };

  ResourceFile resource;
  const HeaderCheck header = read_header_and_index(image, size, resource);
  // This failure has no message text; an index that reaches past the file gets header_message.
  if (header == HeaderCheck::not_resource_file) return stop(Status::not_resource_file, {});
  if (header != HeaderCheck::resource_file) {
    return stop(Status::index_out_of_file, header_message(header, file_path));
  }
  const std::string base = base_name(file_path);
  if (options.make_folders) kit::create_output_folder(kit::native_path(base));

  // The last path built: the caption of the font check messages.
  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    if (options.walked) options.walked(j, resource.entry_count);
    EntryExamination font = examine_entry(resource, j, base, path_buffer);
    if (font.verdict == EntryExamination::Verdict::refused) {
      // Refused entries are collected with their index, to be shown by the caller, instead of
      // being shown during the walk.
      plan.messages.push_back(
          {j, std::move(font.message), std::move(font.caption), std::move(font.plain)});
    }
    if (font.verdict != EntryExamination::Verdict::usable) continue;
    if (options.make_folders) {
      kit::create_output_folders(font.folders);
    }
    // Only a usable entry updates the caption buffer, so later check messages carry the last
    // usable path.
    path_buffer = font.font_data_path;

    std::error_code why;
    // A too_long entry counts as passed over and is also listed. A read failure stops the whole
    // walk and discards every range gathered so far.
    switch (fill(resource, font, why)) {
      case FontFill::passed_over:
        ++plan.passed_over;
        break;
      case FontFill::too_long:
        ++plan.passed_over;
        plan.too_long.push_back({j, std::move(font.font_data_path), font.block});
        break;
      case FontFill::read_failed:
        return stop(Status::read_failed, kit::io_failure_text(font.font_data_path, why));
      case FontFill::inserted:
        // The range is the whole block, whatever number of bytes the font data file filled.
        plan.change.ranges.push_back({font.block.start, font.block.size});
        plan.inserted.push_back({j, std::move(font.font_data_path), font.block});
        break;
    }
  }
  return plan;
}

FontInsertionPlan plan_font_insertion(const kit::File& file, const kit::FileView& view,
                                      const std::string& file_path, const FontPlanOptions& options,
                                      const std::string& font_data_root) {
  using Status = FontInsertionPlan::Status;
  FontInsertionPlan plan = plan_font_insertion_in_image(
      view.data(), view.size(), file_path, options,
      [&file, &font_data_root](const ResourceFile& resource, const EntryExamination& font,
                               std::error_code& why) {
        return fill_from_file(file, resource, font, why, font_data_root);
      });
  // What was read through a view whose file shrank, grew or failed is not to be trusted; a font
  // data read into a page of such an image fails too, and that is the resource file's fault.
  if (plan.status == Status::planned || plan.status == Status::read_failed) {
    // Only planned and read_failed results are rechecked; the header statuses had already stopped
    // without a change.
    if (const std::error_code why = file_changed(file, view)) {
      plan.status = Status::file_changed;
      plan.failure = kit::io_failure_text(file_path, why);
      plan.change.ranges.clear();
      // Entries read from a file that changed under the run say nothing true.
      plan.messages.clear();
    }
  }
  return plan;
}

kit::NewBytes image_bytes(const kit::FileView& view) {
  return kit::NewBytes::whole_image({view.data(), view.size()});
}

kit::TargetOutcome commit_font_insertion(kit::Target& target, const FontInsertionPlan& plan,
                                         const kit::FileView& view, const std::string& undo_path) {
  // Only a whole walk may be committed: a stopped one holds a part of the blocks.
  if (plan.status != FontInsertionPlan::Status::planned) {
    kit::TargetOutcome refused;
    refused.why = std::make_error_code(std::errc::invalid_argument);
    return refused;
  }
  // The change's ranges, the whole image as the new bytes and the undo path go to the target in
  // one call.
  return target.change(plan.change, image_bytes(view), undo_path);
}

}  // namespace brimfold
