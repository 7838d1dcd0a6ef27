// brimfold: refills the character blocks of a resource file's font entries from font data files
// in a folder tree named after the resource file and the entries.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brimfold/font_paths.h"
#include "brimfold/resource_index.h"
#include "common/platform.h"

using kit::console_print;
using kit::show_message;

namespace {

constexpr int kSuccess = 0;
constexpr int kNoArgument = -1;
constexpr int kNotFound = 22;
constexpr int kCannotMap = -2;
constexpr int kIndexOutOfFile = -3;

// Names entry j in our own messages: its index and, where it can be read, the start of its name.
void entry_error(const brimfold::ResourceFile& resource, std::uint32_t j, std::string_view what) {
  constexpr std::size_t kShownName = 64;
  std::string text = "Entry " + std::to_string(j);
  if (const auto name = brimfold::entry_name(resource, brimfold::entry(resource, j))) {
    text += " \"";
    text += name->substr(0, kShownName);
    text += name->size() > kShownName ? "...\"" : "\"";
  }
  text += " - ";
  text += what;
  show_message(text, "Error");
}

// Handles entry j. `path_buffer` is the last path built (folder or file), the caption of the
// font error boxes.
void handle_entry(const brimfold::ResourceFile& resource, std::uint32_t j, const std::string& base,
                  std::string& path_buffer) {
  using brimfold::FontCheck;
  using brimfold::NameCheck;

  const brimfold::ResourceEntry& entry = brimfold::entry(resource, j);
  if (!brimfold::is_font(entry)) return;
  switch (brimfold::check_font(resource, entry)) {
    case FontCheck::fields_out_of_file:
      return entry_error(resource, j, "Font out of file!");
    case FontCheck::reference_error:
      return show_message("Font error!!!", path_buffer);
    case FontCheck::count_error:
      return show_message("Font 0xE0 error!!!", path_buffer);
    case FontCheck::passed:
      break;
  }
  const auto block = brimfold::character_block(resource, j);
  if (!block) return entry_error(resource, j, "Block out of file!");
  const auto name = brimfold::entry_name(resource, entry);
  if (!name) return entry_error(resource, j, "Name out of file!");
  switch (brimfold::check_name(base, *name)) {
    case NameCheck::outside_folder:
      return entry_error(resource, j, "Name out of folder!");
    case NameCheck::too_long:
      return entry_error(resource, j, "Name too long!");
    case NameCheck::usable:
      break;
  }

  for (std::size_t p = 0; p < name->size(); ++p) {
    if ((*name)[p] == '\\' || (*name)[p] == '/') {
      path_buffer = kit::native_path(brimfold::folder_path(base, *name, p));
      kit::create_folder(path_buffer);
    }
  }
  kit::create_folder(kit::native_path(base));
  path_buffer =
      kit::native_path(brimfold::font_data_path(base, *name, brimfold::entry_extension(entry)));

  kit::File font_data = kit::File::open(path_buffer, kit::FileAccess::read);
  if (!font_data) return;
  const std::uint64_t font_size = font_data.size();
  if (font_size > std::uint64_t{block->size} + 4) return;
  console_print("%s - Inserted\r\n", path_buffer.c_str());
  // The file's first four bytes are ignored: the block is filled from position 4 on.
  const auto bytes = brimfold::block_bytes(resource, *block);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (font_size > 4) font_data.read_at(4, bytes.data(), static_cast<std::size_t>(font_size - 4));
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
  kit::FileView view = kit::FileView::map(std::move(file));
  if (!view) {
    show_message("Memory Luck!", "Error");
    return kCannotMap;
  }

  brimfold::ResourceFile resource;
  switch (brimfold::read_resource_header(view.data(), view.size(), resource)) {
    case brimfold::HeaderCheck::not_resource_file:
      return kSuccess;
    case brimfold::HeaderCheck::header_out_of_file:
      show_message(file_path + " - Header out of file!", "Error");
      return kIndexOutOfFile;
    case brimfold::HeaderCheck::index_out_of_file:
      show_message(file_path + " - Index out of file!", "Error");
      return kIndexOutOfFile;
    case brimfold::HeaderCheck::resource_file:
      break;
  }
  kit::create_folder(kit::native_path(base));

  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    handle_entry(resource, j, base, path_buffer);
  }
  view.close();
  return kSuccess;
}
