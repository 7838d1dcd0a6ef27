// brimfold-extract: writes the character block of every font entry of a resource file to the
// font data file that brimfold fills it from, so that inserting the untouched files gives back
// the very same resource file. The resource file is only read.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brimfold/font_paths.h"
#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/file_bytes.h"
#include "common/output_file.h"
#include "common/platform.h"

using kit::console_print;
using kit::show_message;

namespace {

constexpr int kSuccess = 0;
constexpr int kBadArguments = -1;
constexpr int kCannotRead = -2;
constexpr int kNotFound = 22;

constexpr const char* kUsage = "Usage - brimfold-extract <File>\n";

constexpr const char* kHelp =
    "Writes the character block of every font entry of a resource file to the font data file\n"
    "that brimfold fills it from: BASE\\NAME.font, BASE being the file's path up to the first\n"
    "dot of its last component. Each file holds four bytes, the block's size as a little-endian\n"
    "32-bit value (brimfold ignores them), then the block. The folders brimfold creates are\n"
    "created; existing font data files are overwritten. Inserting the untouched files with\n"
    "brimfold changes no byte of the resource file.\n"
    "\n"
    "Exit codes: 0 done, 22 the resource file cannot be opened or a font data file cannot be\n"
    "written, -1 bad arguments, -2 the resource file cannot be read into memory, -3 it is not a\n"
    "resource file or its header or index reaches past its end.\n";

// A font data file written in this run: whose block it holds.
struct Written {
  std::uint32_t j = 0;
  std::span<const std::uint8_t> block;
};

// The font data files written so far, by identity, and the resource file's identity.
struct Extraction {
  std::optional<kit::FileIdentity> resource;
  std::map<kit::FileIdentity, Written> written;
};

// Writes the block of usable entry j to its font data file behind the four leading bytes.
// False when the file cannot be written as this entry's own: it cannot be created or written,
// it is the resource file, or another entry with another block was written to it in this run.
bool extract_font_data(const brimfold::ResourceFile& resource, std::uint32_t j,
                       const brimfold::FontEntry& font, Extraction& extraction) {
  const std::span<const std::uint8_t> block = brimfold::block_bytes(resource, font.block);
  const char* path = font.font_data_path.c_str();
  if (const auto existing = kit::path_identity(font.font_data_path)) {
    if (*existing == extraction.resource) {
      show_message(brimfold::entry_message(resource, j, "Font data file is the resource file!"),
                   "Error");
      return false;
    }
    const auto earlier = extraction.written.find(*existing);
    if (earlier != extraction.written.end()) {
      const Written& other = earlier->second;
      if (!std::ranges::equal(other.block, block)) {
        show_message(
            brimfold::entry_message(
                resource, j, "Same font data file as entry " + std::to_string(other.j) + "!"),
            "Error");
        return false;
      }
      console_print("%s - Extracted\n", path);
      return true;
    }
  }

  const auto header = brimfold::font_data_header(font.block);
  std::optional<kit::FileIdentity> identity;
  if (!kit::write_output_file(font.font_data_path, {header, block}, identity)) return false;
  if (identity) extraction.written[*identity] = Written{j, block};
  console_print("%s - Extracted\n", path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    console_print("%s\n%s", kUsage, kHelp);
    return kSuccess;
  }
  if (argc != 2 || std::string_view(argv[1]).starts_with("--")) {
    console_print("%s", kUsage);
    return kBadArguments;
  }
  const std::string file_path = argv[1];
  const std::string base = brimfold::base_name(file_path);

  kit::File file = kit::File::open(file_path, kit::FileAccess::read);
  if (!file) {
    show_message(file_path + " - Cannot open!", "Error");
    return kNotFound;
  }
  // The whole file, read once: the same checks as brimfold's, over a copy it never writes.
  const kit::FileBytes image = kit::read_whole_file(file);
  if (!image) {
    show_message("Memory Luck!", "Error");
    return kCannotRead;
  }
  Extraction extraction;
  extraction.resource = file.identity();
  file.close();

  brimfold::ResourceFile resource;
  const auto header = brimfold::read_resource_header(image.data.get(), image.size, resource);
  if (header != brimfold::HeaderCheck::resource_file) {
    show_message(brimfold::header_message(header, file_path), "Error");
    return brimfold::kIndexOutOfFile;
  }
  kit::create_folder(kit::native_path(base));

  int exit_code = kSuccess;
  // The last path built: the caption of the font check messages.
  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    const brimfold::FontEntry font = brimfold::visit_entry(resource, j, base, path_buffer);
    if (font.verdict != brimfold::FontEntry::Verdict::usable) continue;
    if (!extract_font_data(resource, j, font, extraction)) exit_code = kNotFound;
  }
  return exit_code;
}
