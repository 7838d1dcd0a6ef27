// Any bytes as a resource file: the header, the index and every entry go through the steps that
// brimfold's run takes, and the block of each usable font entry is cleared and filled as the run
// fills it, from a font data file of a size the input picks and bytes of the input.
//
// The image is a heap buffer of exactly the input's size, so AddressSanitizer reports any read
// or write outside it (a mapped file would hide over-reads up to the page's end); writes inside
// it but outside the block being filled are caught by comparing the rest of the image.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/platform.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kFilePath = "ui.res";
constexpr std::string_view kBase = "ui";

// The size of entry j's font data file: most often one that fills the block, one byte too many,
// or 4 bytes and fewer; otherwise any size up to that.
std::uint64_t font_data_size(std::span<const std::uint8_t> input, std::uint32_t j,
                             const brimfold::CharacterBlock& block) {
  const std::uint8_t pick = input.empty() ? 0 : input[j % input.size()];
  const std::uint64_t full = std::uint64_t{block.size} + 4;
  switch (pick % 4) {
    case 0:
      return full;
    case 1:
      return full + 1;
    case 2:
      return pick % 5;
    default:
      return (std::uint64_t{pick} * 2654435761u) % (full + 2);
  }
}

// Checks what examine_entry made of a usable entry against the paths the run builds.
void check_usable(const brimfold::FontEntry& font, std::uint64_t image_size) {
  check(std::uint64_t{font.block.start} + font.block.size <= image_size);
  const std::string base = kit::native_path(std::string(kBase));
  check(!font.folders.empty() && font.folders.back() == base);
  const std::string& path = font.font_data_path;
  check(path.starts_with(base + kit::kPathSeparator) && path.ends_with(".font"));
  check(path.find(':') == std::string::npos);
  for (std::size_t i = 0; i + 1 < font.folders.size(); ++i) {
    check(path.starts_with(font.folders[i] + kit::kPathSeparator));
  }
  // No component climbs out of the base folder.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      check(path.substr(start, i - start) != "..");
      start = i + 1;
    }
  }
}

// The run over the image from the size check on, as brimfold's main takes it; returns its exit
// code.
int run(std::uint8_t* image, std::uint64_t size, std::span<const std::uint8_t> input) {
  if (size < 4) return 0;
  brimfold::ResourceFile resource;
  const auto header = brimfold::read_resource_header(image, size, resource);
  if (header == brimfold::HeaderCheck::not_resource_file) return 0;
  if (header != brimfold::HeaderCheck::resource_file) {
    check(!brimfold::header_message(header, kFilePath).empty());
    return brimfold::kIndexOutOfFile;
  }
  check(resource.data == image && resource.size == size);

  std::vector<std::uint8_t> before;
  std::string path_buffer;
  for (std::uint32_t j = 0; j < resource.entry_count; ++j) {
    const brimfold::FontEntry font = brimfold::examine_entry(resource, j, kBase, path_buffer);
    if (font.verdict == brimfold::FontEntry::Verdict::refused) {
      check(!font.message.empty());
      check(font.caption == "Error" || font.caption == path_buffer);
    }
    if (font.verdict != brimfold::FontEntry::Verdict::usable) continue;
    check_usable(font, size);
    path_buffer = font.font_data_path;

    const std::uint64_t font_size = font_data_size(input, j, font.block);
    if (!brimfold::font_data_fits(font_size, font.block)) {
      check(font_size > std::uint64_t{font.block.size} + 4);
      continue;
    }
    before.assign(image, image + size);
    const std::span<std::uint8_t> filled = brimfold::clear_block(resource, font.block, font_size);
    check(filled.data() == image + font.block.start);
    check(filled.size() == (font_size > 4 ? font_size - 4 : 0));
    // The file's bytes after its first four: here, the input's from position j on, over and over.
    for (std::size_t i = 0; i < filled.size(); ++i) {
      filled[i] = input.empty() ? 0 : input[(j + i) % input.size()];
    }
    // Only the block has changed, and its bytes past the file's are zero.
    const std::uint64_t block_end = std::uint64_t{font.block.start} + font.block.size;
    check(std::memcmp(before.data(), image, font.block.start) == 0);
    check(std::memcmp(before.data() + block_end, image + block_end, size - block_end) == 0);
    check(std::all_of(image + font.block.start + filled.size(), image + block_end,
                      [](std::uint8_t b) { return b == 0; }));
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]);
  if (size > 0) std::memcpy(image.get(), data, size);
  const int exit_code = run(image.get(), size, {data, size});
  check(exit_code == 0 || exit_code == brimfold::kIndexOutOfFile);
  return 0;
}
