// brimfold: refills the character blocks of a resource file's font entries from font data files
// in a folder tree named after the resource file and the entries.
#include <cstdint>
#include <string>
#include <utility>

#include "brimfold/font_paths.h"
#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/platform.h"

using kit::console_print;
using kit::show_message;

namespace {

constexpr int kSuccess = 0;
constexpr int kNoArgument = -1;
constexpr int kNotFound = 22;
constexpr int kCannotMap = -2;

// Refills the block of a usable font entry from its font data file, when that is there and fits.
void insert_font_data(const brimfold::ResourceFile& resource, const brimfold::FontEntry& font) {
  kit::File font_data = kit::File::open(font.font_data_path, kit::FileAccess::read);
  if (!font_data) return;
  const std::uint64_t font_size = font_data.size();
  if (!brimfold::font_data_fits(font_size, font.block)) return;
  console_print("%s - Inserted\r\n", font.font_data_path.c_str());
  // The file's first four bytes are ignored: the block is filled from position 4 on.
  const auto filled = brimfold::clear_block(resource, font.block, font_size);
  font_data.read_at(4, filled.data(), filled.size());
  font_data.close();
}

}  // namespace

int main(int argc, char** argv) {
  console_print("%s\n%s\n", "Inserter of DATA", "  Usage - Brimfold <File> ");
  if (argc < 2) return kNoArgument;
  const std::string file_path = argv[1];
  const std::string base = brimfold::base_name(file_path);

  kit::File file = kit::File::open(file_path, kit::FileAccess::read_write);
  if (!file) {
    show_message(file_path + " - Cannot open!", "Error");
    return kNotFound;
  }
  if (file.size() < 4) return kSuccess;
  std::error_code why;
  kit::FileView view = kit::FileView::map(file, kit::ViewMode::shared_write, why);
  if (!view) {
    show_message("Memory Luck!", "Error");
    return kCannotMap;
  }

  brimfold::ResourceFile resource;
  const auto header = brimfold::read_resource_header(view.data(), view.size(), resource);
  if (header == brimfold::HeaderCheck::not_resource_file) return kSuccess;
  if (header != brimfold::HeaderCheck::resource_file) {
    show_message(brimfold::header_message(header, file_path), "Error");
    return brimfold::kIndexOutOfFile;
  }
  kit::create_folder(kit::native_path(base));

  // The last path built: the caption of the font check messages.
  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    const brimfold::FontEntry font = brimfold::visit_entry(resource, j, base, path_buffer);
    if (font.verdict != brimfold::FontEntry::Verdict::usable) continue;
    insert_font_data(resource, font);
  }
  view.close();
  file.close();
  return kSuccess;
}
