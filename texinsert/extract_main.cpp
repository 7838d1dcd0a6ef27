// texinsert-extract: writes the pixel data of every texture record in the files the masks match
// to the DDS file that texinsert reads it from, behind a DXT3 header an image editor opens, so
// that inserting the untouched files gives back the very same data files. The data files are
// only read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/output_file.h"
#include "texinsert/dds_file.h"
#include "texinsert/file_visit.h"
#include "texinsert/record_walk.h"
#include "texinsert/texture_record.h"

using kit::console_print;

namespace {

using texinsert::error_box;

constexpr int kBadArguments = 99;

constexpr const char* kUsage = "Usage - texinsert-extract [--list] <MASK>...\n";

constexpr const char* kHelp =
    "Writes the pixel data of every texture record in the files the masks match to the DDS\n"
    "file texinsert reads it from, BASE\\DXT3\\%08X.dds named by the record's data offset, BASE\n"
    "being the file name up to its first dot. Each DDS file is a 128-byte header of a DXT3 image\n"
    "of the record's width and height, then the record's data_size bytes (width x height), then\n"
    "zero bytes up to the whole DXT3 size where a side is not a multiple of 4. The five texture\n"
    "folders texinsert creates are created; existing DDS files are overwritten. Inserting the\n"
    "untouched files with texinsert changes no byte of the data files, which are only read.\n"
    "\n"
    "  --list  prints every record (position, width x height, data_offset, data_size) and\n"
    "          writes nothing\n"
    "\n"
    "Masks are taken as texinsert takes them. Records whose data range reaches past the end of\n"
    "the file are named and left out. Records that share a data offset share a DDS file, which\n"
    "holds the largest data range.\n"
    "Exit codes: 0 done, 22 a mask matches nothing, a file cannot be opened or read, or a DDS\n"
    "file cannot be written, 99 bad arguments.\n";

struct Arguments {
  bool help = false;
  bool list = false;
  std::vector<std::string> masks;
};

bool parse_arguments(int argc, char** argv, Arguments& arguments) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || !arg.starts_with("--")) {
      arguments.masks.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help") {
      arguments.help = true;
    } else if (arg == "--list") {
      arguments.list = true;
    } else {
      return false;
    }
  }
  return arguments.help || !arguments.masks.empty();
}

// A data file being read, through a read-only view of it.
struct DataFile {
  const kit::FileView& view;
  std::uint64_t size;
  std::string name;  // as the search returned it
  std::string base;
  std::optional<kit::FileIdentity> identity;
};

// A DDS file written in this run: from which data file, and how many pixel bytes it holds.
struct Written {
  std::string source;
  std::uint32_t pixels = 0;
};

// The DDS files written in this run, by identity, so that records sharing one (the same data
// offset, or data files of the same base name) are checked against what it already holds.
using WrittenFiles = std::map<kit::FileIdentity, Written>;

std::unique_ptr<std::uint8_t[]> buffer_of(std::uint64_t size) {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow)
                                             std::uint8_t[static_cast<std::size_t>(size)]);
}

enum class Overlap { none, keep, replace, conflict };

// How `pixels` stand to what the DDS file written earlier in this run holds: its pixel bytes
// are these or the first of these (keep or replace it), or others (a conflict).
Overlap overlap_with_written(const std::string& path, const Written& written,
                             const std::uint8_t* pixels, std::uint32_t count) {
  const std::uint32_t common = std::min(count, written.pixels);
  const auto held = buffer_of(common);
  const kit::File dds = kit::File::open(path, kit::FileAccess::read);
  if (!held || !dds || dds.read_at(texinsert::kDdsHeaderSize, held.get(), common) != common ||
      std::memcmp(held.get(), pixels, common) != 0) {
    return Overlap::conflict;
  }
  return count <= written.pixels ? Overlap::keep : Overlap::replace;
}

// Writes the record's pixel data to its DDS file behind a DXT3 header. False when the DDS file
// cannot be written as this record's: it cannot be read, created or written, it is the data
// file, a link lies on its way below the base folder, or it was written in this run with other
// pixels.
bool extract_texture(const DataFile& data, const texinsert::TextureRecord& record,
                     WrittenFiles& written) {
  const std::string path = texinsert::dds_path(data.base, record.data_offset);
  if (!texinsert::data_range_fits(record, data.size)) {
    error_box(path + " - Out of file!");
    return true;
  }
  const std::uint32_t data_size = record.data_size;
  const std::uint64_t dds_size = texinsert::dds_file_size(record);
  const auto dds = buffer_of(dds_size);
  if (!dds) {
    error_box("Memory Luck!");
    return false;
  }
  std::uint8_t* const pixels = dds.get() + texinsert::kDdsHeaderSize;
  texinsert::put_dds_file(record, data.view.data() + record.data_offset, dds.get());
  // A file that shrank under the view reads as zeros there: nothing of it is written.
  if (data.view.damaged()) return false;

  if (const auto existing = kit::path_identity(path)) {
    if (*existing == data.identity) {
      error_box(path + " - DDS file is the data file!");
      return false;
    }
  }
  // Never written through a link: the output or a folder on its way that is one is refused.
  if (const auto link = kit::first_link_below(data.base, path)) {
    error_box(path + " - Link in the way: " + *link + "!");
    return false;
  }
  if (const auto existing = kit::path_identity(path)) {
    const auto earlier = written.find(*existing);
    if (earlier != written.end()) {
      switch (overlap_with_written(path, earlier->second, pixels, data_size)) {
        case Overlap::keep:
          console_print("%s - Extracted\n", path.c_str());
          return true;
        case Overlap::conflict:
          error_box(path + " - Holds other pixels of " + earlier->second.source + "!");
          return false;
        default:
          break;
      }
    }
  }

  std::optional<kit::FileIdentity> identity;
  if (!kit::write_output_file(path, {{dds.get(), static_cast<std::size_t>(dds_size)}}, identity)) {
    return false;
  }
  if (identity) written[*identity] = Written{data.name, data_size};
  console_print("%s - Extracted\n", path.c_str());
  return true;
}

// Prints one line for every record of the file.
void list_records(const DataFile& data) {
  texinsert::RecordWalk walk(data.view.data(), data.size, data.view.data());
  for (texinsert::FoundRecord found; walk.next(found);) {
    const texinsert::TextureRecord& r = found.record;
    console_print("  position %08llX: %u x %u, data_offset %08X, data_size %08X%s\n",
                  static_cast<unsigned long long>(found.position), unsigned{r.width},
                  unsigned{r.height}, unsigned{r.data_offset}, unsigned{r.data_size},
                  texinsert::data_range_fits(r, data.size) ? "" : " - Out of file!");
  }
}

// Extracts every record of the file. False when a DDS file cannot be written or the file
// changed under the walk (which then ends).
bool extract_records(const DataFile& data, WrittenFiles& written) {
  bool complete = true;
  texinsert::RecordWalk walk(data.view.data(), data.size, data.view.data());
  for (texinsert::FoundRecord found; walk.next(found) && !data.view.damaged();) {
    if (!extract_texture(data, found.record, written)) complete = false;
  }
  return complete;
}

// Lists or extracts the records of one data file. False when the file could not be read whole
// or a DDS file could not be written.
bool visit_records(const kit::FoundFile& entry, const kit::File& file, bool list,
                   WrittenFiles& written) {
  std::error_code why;
  const std::uint64_t size = file.size(why);
  if (why) {
    error_box(kit::io_failure_text(entry.path, why));
    return false;
  }
  // texinsert cannot map an empty file and makes no folders for it; nor is there a record.
  if (size == 0) return true;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  if (!view) {
    error_box(kit::io_failure_text(entry.path, why));
    return false;
  }
  const DataFile data{view, view.size(), entry.name, texinsert::base_name(entry.name),
                      file.identity()};
  bool complete = true;
  if (list) {
    list_records(data);
  } else {
    kit::create_output_folders(texinsert::texture_folders(data.base));
    complete = extract_records(data, written);
  }
  if (const std::error_code fault = texinsert::changed_under(file, view)) {
    error_box(kit::io_failure_text(entry.path, fault));
    return false;
  }
  return complete;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) {
    console_print("%s", kUsage);
    return kBadArguments;
  }
  if (arguments.help) {
    console_print("%s\n%s", kUsage, kHelp);
    return texinsert::kSuccess;
  }
  bool complete = true;
  WrittenFiles written;
  const int code = texinsert::for_each_data_file(arguments.masks, [&](const kit::FoundFile& entry) {
    // Opened for reading only, where the search found it; the texture folders stay relative
    // to this folder, as texinsert makes them.
    // Read under a shared lock, after what a killed insert left is rolled back.
    kit::Target target;
    const kit::Target::Opening opening = target.open(entry.path, kit::TargetUse::read);
    if (opening.stopped()) {
      error_box(opening.line);
      return texinsert::Visit::stop;
    }
    if (!opening.line.empty()) kit::console_print("%s\n", opening.line.c_str());
    if (opening.cannot_open()) {
      error_box("Cannot Open File");
      return texinsert::Visit::stop;
    }
    if (!visit_records(entry, target.file(), arguments.list, written)) complete = false;
    return texinsert::Visit::next;
  });
  return code != texinsert::kSuccess || complete ? code : texinsert::kNotFound;
}
