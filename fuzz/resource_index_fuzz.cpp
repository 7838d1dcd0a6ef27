// Any bytes as a resource file: brimfold's planner walks the header, the index and every entry,
// and the block of each usable font entry is cleared and filled as the run fills it, from a font
// data file of a size the input picks and bytes of the input; the plan must name exactly the
// blocks filled.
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

#include "brimfold/font_insert.h"
#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/platform/platform.h"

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
void check_usable(const brimfold::EntryExamination& font, std::uint64_t image_size) {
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

// Fills the block of usable entry `font` as the font data file on disk would, from a file of a
// size the input picks and bytes of the input, and checks that only the block changed.
brimfold::FontFill fill_from_input(const brimfold::ResourceFile& resource,
                                   const brimfold::EntryExamination& font,
                                   std::span<const std::uint8_t> input,
                                   std::vector<std::uint8_t>& before) {
  std::uint8_t* const image = resource.data;
  const std::uint64_t size = resource.size;
  check_usable(font, size);
  const auto j = static_cast<std::uint32_t>(font.block.start ^ font.block.size);
  const std::uint64_t font_size = font_data_size(input, j, font.block);
  if (!brimfold::font_data_fits(font_size, font.block)) {
    check(font_size > std::uint64_t{font.block.size} + 4);
    return brimfold::FontFill::too_long;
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
  return brimfold::FontFill::inserted;
}

// The plan over the image from the size check on, as brimfold's run makes it, with no folder
// made; returns the exit code of the run.
int run(std::uint8_t* image, std::uint64_t size, std::span<const std::uint8_t> input) {
  if (size < 4) return 0;
  std::vector<std::uint8_t> before;
  const brimfold::FontInsertionPlan plan = brimfold::plan_font_insertion_in_image(
      image, size, std::string(kFilePath), {.make_folders = false},
      [&](const brimfold::ResourceFile& resource, const brimfold::EntryExamination& font,
          std::error_code&) {
        check(resource.data == image && resource.size == size);
        return fill_from_input(resource, font, input, before);
      });
  using Status = brimfold::FontInsertionPlan::Status;
  check(plan.change.old_size == size && plan.change.new_size == size);
  for (const brimfold::EntryMessage& message : plan.messages) check(!message.text.empty());
  if (plan.status == Status::not_resource_file) return 0;
  if (plan.status == Status::index_out_of_file) {
    check(!plan.failure.empty() && plan.change.ranges.empty());
    return brimfold::kBadHeaderOrIndex;
  }
  check(plan.status == Status::planned);

  // The plan's ranges are the blocks filled, one each, inside the image; nothing else changed.
  check(plan.change.ranges.size() == plan.inserted.size());
  std::vector<bool> planned(size, false);
  for (std::size_t i = 0; i < plan.inserted.size(); ++i) {
    const brimfold::CharacterBlock& block = plan.inserted[i].block;
    check(plan.change.ranges[i] == kit::ByteRange{block.start, block.size});
    check(std::uint64_t{block.start} + block.size <= size);
    check(i == 0 || plan.inserted[i - 1].entry < plan.inserted[i].entry);
    std::fill(planned.begin() + block.start, planned.begin() + block.start + block.size, true);
  }
  for (std::uint64_t i = 0; i < size; ++i) check(planned[i] || image[i] == input[i]);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]);
  if (size > 0) std::memcpy(image.get(), data, size);
  const int exit_code = run(image.get(), size, {data, size});
  check(exit_code == 0 || exit_code == brimfold::kBadHeaderOrIndex);
  return 0;
}
