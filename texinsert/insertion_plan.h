// Planning the insertions into one data file, apart from writing them.
//
// The plan runs the record scan over a private copy-on-write image of the data file: every
// position 0 to size - 48 in order, the image read as it is at each one, so pixel data inserted
// further on is scanned when the scan gets there. Each record's new bytes go into the image only
// (the file is untouched) and its data range into the ChangePlan. A separate step commits the
// plan, copying the planned ranges out of the image through the write engine.
//
//   texinsert::DdsFiles source(file);                  // where the new bytes come from
//   texinsert::InsertionPlan plan =
//       texinsert::plan_insertions(view.data(), view.size(), base, source, options);
//   if (!plan.failure.empty()) ...                     // a source could not be read: stop
//   kit::TargetOutcome outcome =
//       target.change(plan.change, texinsert::image_bytes({view.data(), view.size()}));
//   if (!outcome.failed()) texinsert::print_inserted(plan);
//
// A dry run plans and reports without committing (and without making folders, which is the
// caller's step); a summary counts `inserted`, `refused` and `passed_over`; an undo file is the
// target handle's (kit::Target::change with an undo path).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "texinsert/texture_record.h"

namespace texinsert {

// Where a record's new bytes come from; the scan asks it about each record in turn. The classic
// source is DdsFiles; another (pictures, files in memory) can take its place.
class PixelSource {
 public:
  virtual ~PixelSource() = default;
  // Looks for the new bytes of `record`, whose DDS path is `dds_path`. False when there are
  // none: the record is passed over without a word.
  virtual bool find(const TextureRecord& record, const std::string& dds_path) = 0;
  // After a `find` that succeeded and a data range inside the file: empty when the bytes found
  // suit the record, otherwise the message that refuses them.
  virtual std::string refusal(const TextureRecord& record) = 0;
  // Reads the record's data_size new bytes (into.size()) found last. Empty when all were read;
  // otherwise the message naming the source and the reason, which ends the plan.
  virtual std::string read(const TextureRecord& record, std::span<std::uint8_t> into) = 0;
};

// The classic source: the DDS file at the record's DDS path, its bytes after the 128-byte
// header. A DDS file that is the data file itself (a link to it) is passed over, as the open
// would fail for its share mode where files have them. The DDS path is taken from the working
// folder, as texinsert does, or from `root` when one is given (a translation project keeps its
// texture folders in the project folder); messages name the DDS path as the scan built it.
class DdsFiles : public PixelSource {
 public:
  explicit DdsFiles(const kit::File& data_file, std::string root = {})
      : data_file_(data_file), root_(std::move(root)) {}
  bool find(const TextureRecord& record, const std::string& dds_path) override;
  // "Error in DDS!" when the file is shorter than the header and data_size bytes.
  std::string refusal(const TextureRecord& record) override;
  // "PATH - REASON" when a read fails or the file ends early.
  std::string read(const TextureRecord& record, std::span<std::uint8_t> into) override;

 private:
  const kit::File& data_file_;
  std::optional<kit::FileIdentity> data_identity_;  // looked up at the first DDS file
  bool data_identity_known_ = false;
  std::string root_;
  kit::File dds_;
  kit::FileFacts dds_facts_;  // what the open of the DDS file saw: no second look per file
  std::string path_;
};

// What became of one record that had new bytes.
struct PlannedRecord {
  std::uint64_t position = 0;
  TextureRecord record{};
  std::string dds_path;
  bool inserted = false;  // false: refused, `message` says why
  std::string message;
};

struct InsertionPlan {
  kit::ChangePlan change;              // the data range of every insertion
  std::vector<PlannedRecord> records;  // every record inserted or refused, in scan order
  std::uint64_t inserted = 0;
  std::uint64_t refused = 0;      // out of file, or refused by the source
  std::uint64_t passed_over = 0;  // no new bytes for them
  std::string failure;            // a source could not be read: commit nothing
};

struct PlanOptions {
  // Called with each refusal's message when the scan meets it (the classic program shows its
  // message box there); nothing when empty.
  std::function<void(const std::string& message)> on_refusal;
  // The data file's bytes as they were, in a read-only view of it: records of parts that no
  // insertion reaches are found there ahead of the scan, on a second thread. None: the scan
  // reads the image alone.
  const std::uint8_t* original = nullptr;
  // The view `image` is, when it is one: the pages that a record's new bytes replace whole are
  // then taken fresh (kit::FileView::prepare_overwrite) rather than copied from the file first.
  kit::FileView* image_view = nullptr;
  // Called on the second thread once it has searched a part of `original`
  // (RecordWalk::PartFound): a caller lets the part's pages of its read-only view go.
  std::function<void(std::size_t part)> part_searched = {};
  // Called with the position the scan has reached at each record and at the start of each
  // part of the file it walks: for a progress line, or to let go of the pages behind.
  std::function<void(std::uint64_t position)> walked = {};
};

// Plans the insertions into the image of `size` bytes of the data file of base name `base`.
// `image` is a private copy: it receives the new bytes. A record whose data range reaches past
// the end is refused with "DDSPATH - Out of file!" before the source is asked whether it suits.
InsertionPlan plan_insertions(std::uint8_t* image, std::uint64_t size, const std::string& base,
                              PixelSource& source, const PlanOptions& options = {});

// The planned bytes, written by the commit straight from the image.
kit::NewBytes image_bytes(std::span<const std::uint8_t> image);

// Prints "DDSPATH - Inserted" for every insertion of the plan, in scan order.
void print_inserted(const InsertionPlan& plan);

}  // namespace texinsert
