// patchkit extract textures MASK... [--png] [--sheet SHEET.png] [--force]: the DDS files
// texinsert-extract writes, and beside them the pictures a person edits (PNG), and contact
// sheets of every record's picture. Outputs are written whole, never through a link, and an
// existing output that differs from what would be written (an edit) is kept unless --force.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/output_file.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/data_files.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"
#include "texinsert/contact_sheet.h"
#include "texinsert/dds_file.h"
#include "texinsert/dxt3.h"
#include "texinsert/extracted_list.h"
#include "texinsert/file_visit.h"
#include "texinsert/ordered_work.h"
#include "texinsert/picture.h"
#include "texinsert/record_walk.h"
#include "texinsert/texture_record.h"

namespace patchkit {
namespace {

constexpr std::string_view kName = "extract textures";

// What the workers make of one record: its DDS file and its picture, with their checksums.
struct Products {
  std::vector<std::uint8_t> dds;
  std::vector<std::uint8_t> png;
  std::uint32_t dds_crc = 0;
  std::uint32_t png_crc = 0;
};

// A record found and not yet written.
struct PendingRecord {
  texinsert::FoundRecord found;
  std::string dds;  // its DDS path
  bool fits = false;
};

// Records in the making at once, per thread: enough to keep every core busy while the writing
// thread waits for the oldest; memory stays a few pictures per thread.
constexpr std::size_t kRecordsPerThread = 3;
// The data file's pages are let go behind the walk every so many bytes.
constexpr std::uint64_t kTrimStep = std::uint64_t{64} << 20;

// A record for the contact sheet: where to find it again.
struct SheetItem {
  std::string path;  // the data file, where the search found it
  std::string name;  // its name, for the label
  std::uint64_t position = 0;
};

// The data file the sheets read their records from.
struct SheetSource {
  std::string path;
  kit::File file;
  kit::FileView view;
};

// An output written in this run: for which data file and record size.
struct Written {
  std::string source;
  std::uint32_t data_size = 0;
};

enum class Outcome { written, unchanged, kept, refused, failed };

class Run {
 public:
  explicit Run(const ExtractTexturesOptions& options) : options_(options) {}

  texinsert::Visit visit(const kit::FoundFile& entry) {
    const texinsert::Visit next = visit_file(entry);
    rename_unrenamed();
    return next;
  }

 private:
  texinsert::Visit visit_file(const kit::FoundFile& entry) {
    kit::Target target;
    const kit::Target::Opening opening = target.open(entry.path, kit::TargetUse::read);
    if (!opening.line.empty()) kit::console_print("%s\n", opening.line.c_str());
    if (opening.stopped()) {
      failed_ = true;
      return texinsert::Visit::stop;
    }
    const kit::File& file = target.file();
    if (opening.cannot_open()) {
      kit::console_print("%s - cannot be opened\n", entry.path.c_str());
      failed_ = true;
      return texinsert::Visit::stop;
    }
    std::error_code why;
    const std::uint64_t size = file.size(why);
    if (why) return fail(kit::io_failure_text(entry.path, why));
    // texinsert cannot map an empty file and makes no folders for it; nor is there a record.
    if (size == 0) return texinsert::Visit::next;
    kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
    if (!view) return fail(kit::io_failure_text(entry.path, why));
    const std::string base = texinsert::base_name(entry.name);
    kit::create_output_folders(texinsert::texture_folders(base));
    data_identity_ = file.identity();
    extract_records(entry, base, view);
    if (const std::error_code fault = texinsert::changed_under(file, view)) {
      return fail(kit::io_failure_text(entry.path, fault));
    }
    return texinsert::Visit::next;
  }

  // Every record of the view: workers make each record's DDS file and picture, this thread
  // writes them in scan order, letting go of the pages behind it.
  void extract_records(const kit::FoundFile& entry, const std::string& base, kit::FileView& view) {
    const unsigned threads =
        options_.threads != 0 ? options_.threads : texinsert::OrderedWork<Products>::cores();
    texinsert::OrderedWork<Products> work(threads > 1 ? threads : 0);
    std::deque<PendingRecord> pending;
    kit::PassedPages passed(view, kTrimStep / 2);
    // How far the run has got: the scan's position, or the end of the last record's pixel data
    // written, whichever is further (the data mostly follows the records).
    Progress progress("extract textures " + entry.path, view.size(), "bytes");
    std::uint64_t reached = 0;
    const auto advance = [&](std::uint64_t position) {
      reached = std::max(reached, std::min(position, view.size()));
      progress.advance(reached);
    };
    const auto write_oldest = [&] {
      const PendingRecord record = std::move(pending.front());
      pending.pop_front();
      const Products products = work.take();
      write_record(entry, base, view, record, products);
      const texinsert::TextureRecord& fields = record.found.record;
      if (record.fits) view.trim(fields.data_offset, fields.data_size);
      advance(std::uint64_t{fields.data_offset} + fields.data_size);
    };
    // The parts the second thread has searched are let go: their records are read again
    // (a page at a time) when the walk gets there.
    texinsert::RecordWalk walk(view.data(), view.size(), view.data(), [&view](std::size_t part) {
      view.trim(part * texinsert::RecordWalk::kPartSize, texinsert::RecordWalk::kPartSize);
    });
    for (texinsert::FoundRecord found; walk.next(found) && !view.damaged();) {
      PendingRecord record{found, texinsert::dds_path(base, found.record.data_offset),
                           texinsert::data_range_fits(found.record, view.size())};
      if (record.fits) {
        work.submit([this, &view, found] { return make_products(view, found.record); });
      } else {
        work.submit([] { return Products{}; });
      }
      pending.push_back(std::move(record));
      advance(found.position);
      while (pending.size() >= std::max(1u, threads) * kRecordsPerThread) write_oldest();
      // The workers read up to half a step behind the walk.
      if (found.position > kTrimStep / 2) passed.reached(found.position - kTrimStep / 2);
    }
    while (!pending.empty()) write_oldest();
  }

 public:
  void write_sheets() {
    if (options_.sheet.empty()) return;
    if (items_.empty()) {
      kit::console_print("%s - no record: no sheet written\n", options_.sheet.c_str());
      return;
    }
    const texinsert::SheetGrid grid = texinsert::plan_sheets(items_.size());
    const std::vector<std::string> names = texinsert::sheet_names(options_.sheet, grid.sheets);
    // One sheet and one picture in memory at a time; the data file stays mapped while its
    // records follow one another.
    SheetSource source;
    for (std::size_t s = 0; s < grid.sheets; ++s) write_sheet(grid, s, names[s], source);
  }

  int finish() const {
    kit::console_print("%s\n", summary_line({{extracted_, "extracted"},
                                             {refused_, "refused"},
                                             {passed_over_, "passed over"}})
                                   .c_str());
    return failed_ ? kFailed : finished(warnings_ || refused_ > 0 || passed_over_ > 0);
  }

  // A mask matched nothing: the run fails.
  void no_match() { failed_ = true; }

 private:
  texinsert::Visit fail(const std::string& message) {
    kit::console_print("%s\n", message.c_str());
    failed_ = true;
    return texinsert::Visit::next;
  }

  // Sheet `s` of the grid, drawn from its records and written to `name`.
  void write_sheet(const texinsert::SheetGrid& grid, std::size_t s, const std::string& name,
                   SheetSource& source) {
    texinsert::Sheet sheet = texinsert::blank_sheet(grid, s);
    const std::size_t first = s * grid.per_sheet;
    const std::size_t last = std::min(items_.size(), first + grid.per_sheet);
    const bool complete = draw_sheet(sheet, grid, first, last, source);
    if (!complete || source.view.damaged()) {
      if (source.view.damaged()) fail(kit::io_failure_text(source.path, kit::Fault::file_changed));
      kit::console_print("%s - not written\n", name.c_str());
      return;
    }
    const std::vector<std::uint8_t> png =
        texinsert::encode_png(sheet.rgba.data(), sheet.width, sheet.height);
    if (png.empty()) {
      fail(name + " - the sheet cannot be encoded as PNG");
      return;
    }
    if (kit::path_kind(name) == kit::PathKind::link) {
      report_refusal(name + " - is a link: not written through");
      return;
    }
    const Outcome outcome = write_output(name, png, {});
    if (outcome == Outcome::written) {
      kit::console_print("%s - Sheet of %s pictures, %ux%u\n", name.c_str(),
                         std::to_string(last - first).c_str(), sheet.width, sheet.height);
    }
  }

  // Draws the pictures of items [first, last) on `sheet`; false (and said) when one of them
  // cannot be read any more.
  bool draw_sheet(texinsert::Sheet& sheet, const texinsert::SheetGrid& grid, std::size_t first,
                  std::size_t last, SheetSource& source) {
    for (std::size_t i = first; i < last; ++i) {
      const SheetItem& item = items_[i];
      if (item.path != source.path && !map_sheet_source(item.path, source)) return false;
      const kit::FileView& view = source.view;
      // The file may have changed since it was extracted: the record must still be there.
      if (item.position + sizeof(texinsert::TextureRecord) > view.size() ||
          !texinsert::match_texture_record(view.data(), item.position)) {
        fail(kit::io_failure_text(item.path, kit::Fault::file_changed));
        return false;
      }
      const auto& record = kit::record_at<texinsert::TextureRecord>(view.data(), item.position);
      const std::vector<std::uint8_t> rgba = texinsert::decode_dxt3(
          {view.data() + record.data_offset, record.data_size}, record.width, record.height);
      texinsert::SheetEntry entry{
          texinsert::record_label(item.name, record.data_offset, record.width, record.height), rgba,
          record.width, record.height};
      texinsert::draw_entry(sheet, grid, i, entry);
    }
    return true;
  }

  // Maps the data file at `path` in place of the one `source` held; false (and said) when it
  // cannot be.
  bool map_sheet_source(const std::string& path, SheetSource& source) {
    source.view.close();
    source.path = path;
    std::error_code why;
    source.file = kit::File::open(path, kit::FileAccess::read, why);
    if (source.file) source.view = kit::FileView::map(source.file, kit::ViewMode::read_only, why);
    if (!source.view) {
      fail(kit::io_failure_text(path, why ? why : kit::Fault::file_changed));
      return false;
    }
    return true;
  }

  void report_refusal(const std::string& message) {
    kit::console_print("refused: %s\n", message.c_str());
  }

  // The DDS file as texinsert-extract writes it (a DXT3 header, the record's bytes, zero bytes up
  // to the whole DXT3 size) and, with --png, the picture. Runs on a worker thread: reads the view
  // and nothing else.
  Products make_products(const kit::FileView& view, const texinsert::TextureRecord& record) const {
    Products p;
    const unsigned width = record.width;
    const unsigned height = record.height;
    const std::uint8_t* pixels = view.data() + record.data_offset;
    p.dds.resize(static_cast<std::size_t>(texinsert::dds_file_size(record)));
    texinsert::put_dds_file(record, pixels, p.dds.data());
    p.dds_crc = texinsert::crc32_of(p.dds);
    if (options_.png) {
      const std::vector<std::uint8_t> rgba =
          texinsert::decode_dxt3({pixels, record.data_size}, width, height);
      p.png = texinsert::encode_png(rgba.data(), width, height);
      p.png_crc = texinsert::crc32_of(p.png);
    }
    return p;
  }

  void write_record(const kit::FoundFile& entry, const std::string& base, const kit::FileView& view,
                    const PendingRecord& pending, const Products& products) {
    const texinsert::TextureRecord& record = pending.found.record;
    const std::string& dds = pending.dds;
    if (!pending.fits) {
      report_refusal(dds + " - Out of file!");
      ++refused_;
      return;
    }
    if (!options_.sheet.empty()) items_.push_back({entry.path, entry.name, pending.found.position});
    if (view.damaged()) return;
    const std::uint32_t data_size = record.data_size;

    Outcome worst =
        checked_write(base, dds, products.dds, products.dds_crc, {entry.name, data_size});
    if (options_.png && worst != Outcome::refused && worst != Outcome::failed) {
      const std::string png_path = dds.substr(0, dds.size() - 4) + ".png";
      if (products.png.empty()) {
        fail(png_path + " - the picture cannot be encoded as PNG");
        worst = Outcome::failed;
      } else {
        worst = std::max(worst, checked_write(base, png_path, products.png, products.png_crc,
                                              {entry.name, data_size}));
      }
    }
    switch (worst) {
      case Outcome::written:
      case Outcome::unchanged:
        ++extracted_;
        break;
      case Outcome::kept:
        ++passed_over_;
        break;
      case Outcome::refused:
      case Outcome::failed:
        ++refused_;
        break;
    }
  }

  // Writes an output of a record below the base folder, after the checks the extractor makes:
  // not the data file, no link on its way, not written in this run with other pixels.
  Outcome checked_write(const std::string& base, const std::string& path,
                        const std::vector<std::uint8_t>& bytes, std::uint32_t crc,
                        const Written& written) {
    if (const auto existing = kit::path_identity(path)) {
      if (existing == data_identity_) {
        report_refusal(path + " - is the data file");
        return Outcome::refused;
      }
    }
    if (const auto link = kit::first_link_below(base, path)) {
      report_refusal(path + " - link in the way: " + *link);
      return Outcome::refused;
    }
    return write_output(path, bytes, written, crc);
  }

  // Notes in the list beside it that the file at `path` holds what this run writes there.
  void note_extracted(const std::string& path, std::uint32_t crc) {
    const std::size_t cut = path.rfind(kit::kPathSeparator);
    if (cut == std::string::npos) return;
    const std::optional<kit::FileStamp> stamp = kit::file_stamp(path);
    if (!stamp) return;
    texinsert::ExtractedList& list = lists_.of(path.substr(0, cut));
    list[path.substr(cut + 1)] = {stamp->size, stamp->modified, crc};
  }

 public:
  // Writes the list of extracted files beside them, in every folder written to.
  void write_extracted_lists() {
    for (const auto& [folder, list] : lists_.all()) {
      const std::string path =
          folder + kit::kPathSeparator + std::string(texinsert::kExtractedListName);
      if (kit::first_link_below(folder, path) || kit::path_kind(path) == kit::PathKind::link) {
        continue;
      }
      std::error_code why;
      kit::OutputFile output = kit::OutputFile::create(path, why);
      if (output) {
        why = output.write(texinsert::format_extracted_list(list));
        if (!why) why = output.commit();
      } else if (!why) {
        why = std::make_error_code(std::errc::io_error);
      }
      if (why) fail(kit::io_failure_text(path, why) + " - not written");
    }
  }

 private:
  // Writes `bytes` as the whole of `path`, unless it holds them already, or holds others that
  // were not written in this run (kept unless --force).
  // A record's output (`crc` given) is noted in the list of extracted files once it is in place.
  Outcome write_output(const std::string& path, const std::vector<std::uint8_t>& bytes,
                       const Written& written, std::optional<std::uint32_t> crc = std::nullopt) {
    const auto earlier = written_.find(path);
    // An output of this run that waits for its name: in place first, so what is there is what
    // this run wrote.
    if (earlier != written_.end()) rename_unrenamed();
    if (kit::path_kind(path) == kit::PathKind::file) {
      if (const auto outcome = settle_existing(path, bytes, written, crc)) return *outcome;
    }
    std::error_code why;
    kit::OutputFile output = kit::OutputFile::create(path, why);
    // Sheets are few and flushed each; the records' outputs wait to be flushed at one go where
    // the system can (rename_unrenamed).
    const bool batched = crc && kit::kSyncsFileSystems;
    if (output) {
      why = output.write(bytes);
      if (!why) why = batched ? output.close_unrenamed() : output.commit();
    } else if (!why) {
      why = std::make_error_code(std::errc::io_error);
    }
    if (why) {
      fail(kit::io_failure_text(path, why) + " - not written");
      return Outcome::failed;
    }
    if (batched) {
      unrenamed_.push_back({std::move(output), *crc});
      if (unrenamed_.size() >= kUnrenamedBatch) rename_unrenamed();
    } else if (crc) {
      note_extracted(path, *crc);
    }
    written_[path] = written;
    if (!written.source.empty()) kit::console_print("%s - Extracted\n", path.c_str());
    return Outcome::written;
  }

  // What becomes of the file at `path` that write_output finds: unchanged when it holds `bytes`,
  // refused or kept when it holds others (another record's, or an edit); nothing when it is to
  // be written over.
  std::optional<Outcome> settle_existing(const std::string& path,
                                         const std::vector<std::uint8_t>& bytes,
                                         const Written& written, std::optional<std::uint32_t> crc) {
    const auto earlier = written_.find(path);
    bool replace = options_.force;
    const kit::File existing = kit::File::open(path, kit::FileAccess::read);
    const kit::FileBytes held = existing ? kit::read_whole_file(existing) : kit::FileBytes{};
    if (held &&
        std::equal(bytes.begin(), bytes.end(), held.data.get(), held.data.get() + held.size)) {
      if (earlier == written_.end()) kit::console_print("%s - Unchanged\n", path.c_str());
      if (crc) note_extracted(path, *crc);
      return Outcome::unchanged;
    }
    if (earlier != written_.end()) {
      // Records that share a data offset share the output, which holds the largest.
      if (earlier->second.source == written.source) {
        if (written.data_size <= earlier->second.data_size) return Outcome::unchanged;
        replace = true;
      } else {
        report_refusal(path + " - holds other pixels of " + earlier->second.source);
        return Outcome::refused;
      }
    }
    if (!replace) {
      kit::console_print("%s\n", kept_line(path).c_str());
      warnings_ = true;
      return Outcome::kept;
    }
    return std::nullopt;
  }

  // Flushes the outputs that wait for their names at one go, then renames each into place and
  // flushes the folders of the new names. Nothing of this run stands under an output's name before
  // its bytes are on disk.
  void rename_unrenamed() {
    if (unrenamed_.empty()) return;
    std::vector<Unrenamed> batch = std::move(unrenamed_);
    unrenamed_.clear();
    // A record whose output is not written after all counts as refused, once.
    std::set<std::string> unwritten;
    const auto not_written = [&](const std::string& path, std::error_code why) {
      fail(kit::io_failure_text(path, why) + " - not written");
      if (unwritten.insert(path.substr(0, path.rfind('.'))).second && extracted_ > 0) {
        --extracted_;
        ++refused_;
      }
    };
    if (const std::error_code why = kit::sync_file_system(batch.front().output.temporary_path())) {
      for (const Unrenamed& item : batch) not_written(item.output.path(), why);
      return;  // the temporary files go with the batch
    }
    std::map<std::string, std::string> folders;  // folder: a file in it
    for (Unrenamed& item : batch) {
      const std::string path = item.output.path();
      if (const std::error_code why = item.output.rename_into_place()) {
        not_written(path, why);
        continue;
      }
      note_extracted(path, item.crc);
      folders.emplace(path.substr(0, path.rfind(kit::kPathSeparator) + 1), path);
    }
    for (const auto& [folder, path] : folders) {
      if (const std::error_code why = kit::sync_folder_of(path)) {
        fail(kit::io_failure_text(folder, why) + " - the files written may not last");
      }
    }
  }

  // At most so many outputs wait for their names (and keep their temporary files) at a time.
  static constexpr std::size_t kUnrenamedBatch = 512;
  struct Unrenamed {
    kit::OutputFile output;  // closed, complete, not yet under its name
    std::uint32_t crc = 0;
  };

  const ExtractTexturesOptions& options_;
  std::vector<Unrenamed> unrenamed_;
  std::optional<kit::FileIdentity> data_identity_;
  std::map<std::string, Written> written_;
  std::vector<SheetItem> items_;
  ExtractedLists lists_;  // the lists of extracted files of the folders written to
  std::uint64_t extracted_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t passed_over_ = 0;
  bool warnings_ = false;
  bool failed_ = false;
};

}  // namespace

int run_extract_textures(const ExtractTexturesOptions& options) {
  Run run(options);
  if (!visit_masks(kName, options.masks,
                   [&](const kit::FoundFile& entry) { return run.visit(entry); })) {
    run.no_match();
  }
  run.write_extracted_lists();
  run.write_sheets();
  return run.finish();
}

}  // namespace patchkit
