#include "brimfold/font_insert.h"

#include <cstring>
#include <utility>

#include "brimfold/font_paths.h"
#include "common/change_report.h"
#include "common/sha256.h"

namespace brimfold {
namespace {

using Status = FontInsertionPlan::Status;

// What became of a usable entry's font data file.
enum class Fill { inserted, passed_over, read_failed };

// Puts the font data file of a usable entry into its block of the image, when the file is there,
// fits, and is not the resource file itself. A read that fails or ends early is `why`.
Fill fill_block(const kit::File& file, const ResourceFile& resource, const FontEntry& font,
                std::error_code& why) {
  std::error_code ignored;
  const kit::File font_data = kit::File::open(font.font_data_path, kit::FileAccess::read, ignored);
  if (!font_data || kit::same_file(font_data, file)) return Fill::passed_over;
  const std::uint64_t font_size = font_data.size(why);
  if (why) return Fill::read_failed;
  if (!font_data_fits(font_size, font.block)) return Fill::passed_over;
  // The file's first four bytes are ignored: the block is filled from position 4 on.
  const std::span<std::uint8_t> filled = clear_block(resource, font.block, font_size);
  why = font_data.read_exact(4, filled.data(), filled.size());
  return why ? Fill::read_failed : Fill::inserted;
}

}  // namespace

FontInsertionPlan plan_font_insertion(const kit::File& file, const kit::FileView& view,
                                      const std::string& file_path,
                                      const FontPlanOptions& options) {
  FontInsertionPlan plan;
  plan.change.old_size = plan.change.new_size = view.size();
  const auto stop = [&](Status status, std::string failure) {
    plan.status = status;
    plan.failure = std::move(failure);
    plan.change.ranges.clear();
    return std::move(plan);
  };
  const auto stop_changed = [&] {
    return stop(Status::file_changed,
                kit::io_failure_text(file_path, make_error_code(kit::Fault::file_changed)));
  };

  ResourceFile resource;
  const HeaderCheck header = read_resource_header(view.data(), view.size(), resource);
  if (header == HeaderCheck::not_resource_file) return stop(Status::not_resource_file, {});
  if (header != HeaderCheck::resource_file) {
    return stop(Status::index_out_of_file, header_message(header, file_path));
  }
  const std::string base = base_name(file_path);
  if (options.make_folders) kit::create_folder(kit::native_path(base));

  // The last path built: the caption of the font check messages.
  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    FontEntry font = examine_entry(resource, j, base, path_buffer);
    if (font.verdict == FontEntry::Verdict::refused) {
      plan.messages.push_back({j, std::move(font.message), std::move(font.caption)});
    }
    if (font.verdict != FontEntry::Verdict::usable) continue;
    if (options.make_folders) {
      for (const std::string& folder : font.folders) kit::create_folder(folder);
    }
    path_buffer = font.font_data_path;

    std::error_code why;
    switch (fill_block(file, resource, font, why)) {
      case Fill::passed_over:
        ++plan.passed_over;
        break;
      case Fill::read_failed:
        // A read into a page of an image whose file shrank fails too: that is the resource
        // file's fault, not the font data file's.
        if (file_changed(file, view)) return stop_changed();
        return stop(Status::read_failed, kit::io_failure_text(font.font_data_path, why));
      case Fill::inserted:
        plan.change.ranges.push_back({font.block.start, font.block.size});
        plan.inserted.push_back({j, std::move(font.font_data_path), font.block});
        break;
    }
  }
  if (file_changed(file, view)) return stop_changed();
  return plan;
}

kit::PieceFiller image_filler(const kit::FileView& view) {
  return [&view](std::uint64_t position, std::span<std::uint8_t> bytes) -> std::error_code {
    if (position > view.size() || bytes.size() > view.size() - position) {
      return make_error_code(kit::Fault::file_changed);
    }
    std::memcpy(bytes.data(), view.data() + position, bytes.size());
    return {};
  };
}

kit::ChangeOutcome commit_font_insertion(kit::File& file, const std::string& file_path,
                                         const FontInsertionPlan& plan, const kit::FileView& view,
                                         const std::string& undo_path) {
  if (undo_path.empty())
    return kit::apply_in_place(file, file_path, plan.change, image_filler(view));

  kit::ChangeOutcome outcome;
  if (plan.change.empty() || kit::normalise_ranges(plan.change.ranges).empty()) return outcome;
  kit::InPlaceChange change =
      kit::InPlaceChange::prepare(file, file_path, plan.change, outcome.why);
  if (!change) return outcome;
  outcome.touched = true;
  if ((outcome.why = change.commit(image_filler(view), outcome.rolled_back))) return outcome;
  kit::Sha256Digest after{};
  outcome.why = kit::sha256_file(file, after);
  if (!outcome.why) outcome.why = change.finish_keeping(undo_path, after);
  // A change whose undo file could not be kept is undone, so the failure says what is there.
  if (outcome.why) outcome.rolled_back = !change.roll_back();
  return outcome;
}

}  // namespace brimfold
