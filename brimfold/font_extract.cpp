#include "brimfold/font_extract.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "brimfold/font_paths.h"
#include "common/engine/change_report.h"
#include "common/util/output_file.h"

namespace brimfold {
namespace {

using Status = FontExtraction::Status;

// A font data file written in this run: whose block it holds.
struct Written {
  std::uint32_t j = 0;
  std::span<const std::uint8_t> block;
};

// What the walk keeps between entries.
struct Walk {
  const kit::File& file;
  const kit::FileView& view;
  const ResourceFile& resource;
  const FontExtractOptions& options;
  std::string base_folder;
  std::optional<kit::FileIdentity> resource_identity;
  std::map<kit::FileIdentity, Written> written;  // by the identity of the file written
};

// Whether the file at `path` holds exactly the bytes of `parts`, one after the other.
bool holds(const std::string& path, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::error_code why;
  const kit::File existing = kit::File::open(path, kit::FileAccess::read, why);
  if (!existing) return false;
  std::uint64_t total = 0;
  for (const auto part : parts) total += part.size();
  if (existing.size(why) != total || why) return false;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const auto buffer = std::make_unique<std::uint8_t[]>(kPiece);
  std::uint64_t position = 0;
  for (const auto part : parts) {
    for (std::size_t done = 0; done < part.size();) {
      const std::size_t count = std::min(kPiece, part.size() - done);
      if (existing.read_exact(position, buffer.get(), count)) return false;
      const auto piece = part.subspan(done, count);
      if (!std::equal(piece.begin(), piece.end(), buffer.get())) {
        return false;
      }
      done += count;
      position += count;
    }
  }
  return true;
}

// Reads one byte of every page of `bytes`. A page past the end of a file cut under the run then
// reads as zero and marks the view damaged, as file_changed sees; handed to a write as it is, such
// a page would only fail the write with the system's "Bad address".
void touch_pages(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kSmallestPage = 4096;
  std::uint8_t sum = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSmallestPage) {
    sum ^= static_cast<const volatile std::uint8_t&>(bytes[at]);
  }
  if (!bytes.empty()) sum ^= static_cast<const volatile std::uint8_t&>(bytes.back());
  static_cast<void>(sum);
}

void show(const FontExtractOptions& options, const std::string& text, const std::string& caption) {
  if (options.show) {
    options.show(text, caption);
  } else {
    kit::show_message(text, caption);
  }
}

void say_extracted(const FontExtractOptions& options, const std::string& path) {
  if (options.extracted) {
    options.extracted(path);
  } else {
    kit::console_print("%s - Extracted\n", path.c_str());
  }
}

Extracted refuse(const Walk& walk, std::uint32_t j, const std::string& what) {
  show(walk.options, entry_message(walk.resource, j, what), "Error");
  return Extracted::refused;
}

// Makes the folders of usable entry j and writes its block to its font data file behind the four
// leading bytes, as the options say for an existing one.
Extracted extract_entry(Walk& walk, std::uint32_t j, const EntryExamination& font) {
  // No folder is made and nothing written through a link below the base folder: it could lead
  // anywhere.
  if (const auto link = kit::first_link_below(walk.base_folder, font.font_data_path)) {
    return refuse(walk, j, "Link on the way: " + *link + "!");
  }
  kit::create_output_folders(font.folders);
  const std::span<const std::uint8_t> block = block_bytes(walk.resource, font.block);
  const std::string& path = font.font_data_path;
  const auto existing = kit::path_identity(path);
  if (existing && *existing == walk.resource_identity) {
    return refuse(walk, j, "Font data file is the resource file!");
  }
  if (existing) {
    const auto earlier = walk.written.find(*existing);
    if (earlier != walk.written.end()) {
      const Written& other = earlier->second;
      if (!std::ranges::equal(other.block, block)) {
        return refuse(walk, j, "Same font data file as entry " + std::to_string(other.j) + "!");
      }
      say_extracted(walk.options, path);
      return Extracted::written;
    }
  }

  const auto header = font_data_header(font.block);
  if (existing && walk.options.existing == ExistingOutput::keep_if_different) {
    if (holds(path, {header, block})) return Extracted::unchanged;
    return Extracted::kept;
  }
  std::optional<kit::FileIdentity> identity;
  bool source_changed = false;
  // A block read from a resource file that shrank under the run would be written out as zeros.
  const auto still_sound = [&]() -> std::error_code {
    const std::error_code why = file_changed(walk.file, walk.view);
    source_changed = static_cast<bool>(why);
    return why;
  };
  touch_pages(block);
  if (still_sound()) return Extracted::source_changed;
  if (!kit::write_output_file(path, {header, block}, identity, still_sound)) {
    return source_changed ? Extracted::source_changed : Extracted::failed;
  }
  if (identity) walk.written[*identity] = Written{j, block};
  say_extracted(walk.options, path);
  return Extracted::written;
}

// Counts what became of one entry's font data file in `result`.
void count_outcome(Extracted outcome, const std::string& path, FontExtraction& result) {
  switch (outcome) {
    case Extracted::written:
      ++result.written;
      break;
    case Extracted::unchanged:
      ++result.unchanged;
      break;
    case Extracted::kept:
      result.kept.push_back(path);
      break;
    case Extracted::refused:
      ++result.refused_outputs;
      break;
    case Extracted::failed:
      ++result.failed;
      break;
    case Extracted::source_changed:
      break;  // the walk stops: the caller says why
  }
}

}  // namespace

FontExtraction extract_font_data_files(const kit::File& file, const kit::FileView& view,
                                       const std::string& file_path,
                                       const FontExtractOptions& options) {
  FontExtraction result;
  const auto stop = [&](Status status, std::string failure) {
    result.status = status;
    result.failure = std::move(failure);
    return std::move(result);
  };
  // The reason the view cannot be trusted: the file changed, or a page of it could not be read.
  const auto stop_changed = [&] {
    std::error_code why = file_changed(file, view);
    if (!why) why = make_error_code(kit::Fault::file_changed);
    return stop(Status::file_changed, kit::io_failure_text(file_path, why));
  };

  ResourceFile resource;
  const HeaderCheck header = read_header_and_index(view.data(), view.size(), resource);
  if (header == HeaderCheck::not_resource_file) {
    return stop(Status::not_resource_file, header_message(header, file_path));
  }
  if (header != HeaderCheck::resource_file) {
    return stop(Status::index_out_of_file, header_message(header, file_path));
  }
  const std::string base = base_name(file_path);
  const std::string base_folder = kit::native_path(base);
  kit::create_output_folder(base_folder);

  Walk walk{file, view, resource, options, base_folder, file.identity(), {}};
  // The last path built: the caption of the font check messages.
  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    if (options.walked) options.walked(j, resource.entry_count);
    const EntryExamination font = examine_entry(resource, j, base, path_buffer);
    if (font.verdict == EntryExamination::Verdict::refused) {
      if (options.refused_entry) {
        options.refused_entry(font.plain);
      } else {
        show(options, font.message, font.caption);
      }
      ++result.refused_entries;
    }
    if (font.verdict != EntryExamination::Verdict::usable) continue;
    path_buffer = font.font_data_path;
    const Extracted outcome = extract_entry(walk, j, font);
    if (outcome == Extracted::source_changed) return stop_changed();
    count_outcome(outcome, font.font_data_path, result);
  }
  if (file_changed(file, view)) return stop_changed();
  return result;
}

}  // namespace brimfold
