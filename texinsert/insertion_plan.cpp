/*
 * Plans insertions over a private image of a data file. plan_insertions walks the records and asks
 * a PixelSource for each record's new bytes. Accepted bytes are copied straight into the image,
 * and their ranges are recorded in the change plan. DdsFiles is the file-backed source: find,
 * refusal and read are called in that order for one record, and they share the DDS file that find
 * opened and the facts that open saw. A record without bytes is only counted, a refused one is
 * kept with its message, and a failed read ends the plan with its failure set.
 */
#include "texinsert/insertion_plan.h"

#include <cstring>
#include <utility>

#include "common/engine/change_report.h"
#include "texinsert/dds_file.h"
#include "texinsert/record_walk.h"

namespace texinsert {

bool DdsFiles::find(const TextureRecord&, const std::string& dds_path) {
  // One open per DDS file: its size and identity are what the open saw.
  std::error_code ignored;
  if (root_.empty()) {
    dds_ = kit::File::open(dds_path, kit::FileAccess::read, dds_facts_, ignored);
  } else {
    const char last = root_.back();
    const bool ends = last == '/' || last == '\\';
    // A slash joins root and path unless root already ends in '/' or '\\'.
    dds_ = kit::File::open(kit::native_path(root_ + (ends ? "" : "/") + dds_path),
                           kit::FileAccess::read, dds_facts_, ignored);
  }
  path_ = dds_path;
  if (!dds_) return false;
  if (!data_identity_known_) {
    data_identity_ = data_file_.identity();
    data_identity_known_ = true;
  }
  // A DDS path that opens the data file itself is closed here, so find returns false and the
  // record is passed over.
  if (data_identity_ == dds_facts_.identity) dds_.close();
  return static_cast<bool>(dds_);
}

std::string DdsFiles::refusal(const TextureRecord& record) {
  // For data_size 4096, the DDS file must hold at least 4096 + kDdsHeaderSize bytes; a shorter
  // file is refused.
  if (dds_facts_.size < std::uint64_t{record.data_size} + kDdsHeaderSize) return "Error in DDS!";
  return {};
}

std::string DdsFiles::read(const TextureRecord&, std::span<std::uint8_t> into) {
  const std::error_code why = kit::read_into_image(dds_, kDdsHeaderSize, into.data(), into.size());
  // The DDS file is closed right after its single read, whether or not the read failed.
  dds_.close();
  return why ? kit::io_failure_text(path_, why) : std::string();
}

InsertionPlan plan_insertions(std::uint8_t* image, std::uint64_t size, const std::string& base,
                              PixelSource& source, const PlanOptions& options) {
  InsertionPlan plan;
  // Insertions overwrite bytes in place, so the size never changes.
  plan.change.old_size = size;
  plan.change.new_size = size;
  RecordWalk walk(image, size, options.original, options.part_searched);
  if (options.walked) walk.on_part_entered(options.walked);
  for (FoundRecord found; walk.next(found);) {
    if (options.walked) options.walked(found.position);
    const TextureRecord& record = found.record;
    std::string path = dds_path(base, record.data_offset);
    if (!source.find(record, path)) {
      ++plan.passed_over;
      continue;
    }
    PlannedRecord planned{found.position, record, std::move(path), false, {}};
    // The range check comes first, so the source judges only bytes that fit inside the file.
    planned.message = data_range_fits(record, size) ? source.refusal(record)
                                                    : planned.dds_path + " - Out of file!";
    if (!planned.message.empty()) {
      ++plan.refused;
      if (options.on_refusal) options.on_refusal(planned.message);
      plan.records.push_back(std::move(planned));
      continue;
    }
    const std::uint32_t count = record.data_size;
    if (options.image_view != nullptr)
      options.image_view->prepare_overwrite(record.data_offset, count);
    plan.failure = source.read(record, {image + record.data_offset, count});
    // A failed read stops the scan at once; earlier records' bytes are already in the image, so
    // nothing may be committed.
    if (!plan.failure.empty()) return plan;
    planned.inserted = true;
    ++plan.inserted;
    plan.change.ranges.push_back({record.data_offset, count});
    plan.records.push_back(std::move(planned));
    // The walk goes on over the bytes as they are now.
    walk.bytes_changed({record.data_offset, count});
  }
  return plan;
}

kit::NewBytes image_bytes(std::span<const std::uint8_t> image) {
  return kit::NewBytes::whole_image(image);
}

void print_inserted(const InsertionPlan& plan) {
  for (const PlannedRecord& planned : plan.records) {
    if (planned.inserted) kit::console_print("%s - Inserted\n", planned.dds_path.c_str());
  }
}

}  // namespace texinsert
