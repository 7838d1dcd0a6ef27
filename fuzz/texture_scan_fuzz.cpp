// Any bytes as a data file: texinsert's scan and insertion run over a heap copy of exactly the
// input's size, so AddressSanitizer reports any read or write outside it (a mapped file would
// hide over-reads up to the page's end). The DDS files come from memory, made from the input:
// for data offset X the input's byte at X picks whether the file is there and how large it is,
// and its pixel data are the input's bytes from X on, over and over, so that inserted data hold
// records of their own.
//
// A plain model of the run checks the result: every position 0 to size - 48 in order, tested
// with the record rules on the image as it is then, each record inserted when its DDS file is
// there, its data range inside the image and the DDS file long enough. The scan must make the
// same insertions, in the same order, to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "texinsert/texture_record.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::string kBase = "level";

// One read into the image: where it went and how many bytes.
struct Read {
  std::uint64_t offset;
  std::uint64_t count;
  friend bool operator==(const Read&, const Read&) = default;
};

// The DDS file of data offset X as the input makes it: there or not, its size, its bytes.
struct DdsShape {
  bool present = false;
  std::uint64_t size = 0;
};

DdsShape dds_shape(std::span<const std::uint8_t> input, std::uint32_t data_offset) {
  if (input.empty()) return {};
  const auto at = [&](std::uint64_t i) { return std::uint64_t{input[i % input.size()]}; };
  const std::uint64_t x = data_offset;
  switch (at(x) % 4) {
    case 0:
      return {};
    case 1:  // any size: the four bytes after it, little-endian, so comparisons can steer it
      return {true, at(x + 1) | at(x + 2) << 8 | at(x + 3) << 16 | at(x + 4) << 24};
    case 2:  // enough for the largest record (8,192 x 8,192) after the header
      return {true,
              texinsert::kDdsHeaderSize + std::uint64_t{texinsert::kMaxSide} * texinsert::kMaxSide};
    default:  // not even a whole header
      return {true, at(x + 1) % texinsert::kDdsHeaderSize};
  }
}

// Byte `position` of the DDS file of data offset `data_offset`.
std::uint8_t dds_byte(std::span<const std::uint8_t> input, std::uint32_t data_offset,
                      std::uint64_t position) {
  return input[(data_offset + position) % input.size()];
}

// A DDS file in memory, read as the insertion reads a kit::File.
struct MemoryDds {
  std::span<const std::uint8_t> input;
  std::span<std::uint8_t> image;
  std::uint32_t data_offset;
  DdsShape shape;
  std::vector<Read>* reads;

  explicit operator bool() const { return shape.present; }
  std::uint64_t size() const { return shape.size; }
  std::size_t read_at(std::uint64_t position, void* buffer, std::size_t count) const {
    // Only the pixel data are read, only when there are enough of them, and only into the
    // record's data range inside the image.
    check(position == texinsert::kDdsHeaderSize && position + count <= shape.size);
    auto* out = static_cast<std::uint8_t*>(buffer);
    check(out == image.data() + data_offset && data_offset + std::uint64_t{count} <= image.size());
    for (std::size_t i = 0; i < count; ++i) out[i] = dds_byte(input, data_offset, position + i);
    reads->push_back({data_offset, count});
    return count;
  }
};

// The DDS files by path, as the insertion opens them.
struct MemoryFiles {
  std::span<const std::uint8_t> input;
  std::span<std::uint8_t> image;
  std::vector<Read>* reads;

  MemoryDds open(const std::string& path) const {
    // "level/DXT3/%08X.dds" (with the native separator), nothing else.
    check(path.size() > 12 && path.ends_with(".dds"));
    const std::size_t name = path.size() - 12;
    char* end = nullptr;
    const unsigned long x = std::strtoul(path.substr(name, 8).c_str(), &end, 16);
    check(x <= UINT32_MAX && path == texinsert::dds_path(kBase, static_cast<std::uint32_t>(x)));
    const auto data_offset = static_cast<std::uint32_t>(x);
    return {input, image, data_offset, dds_shape(input, data_offset), reads};
  }
};

// The model: the same rules, position by position, over its own copy.
std::vector<Read> model_run(std::vector<std::uint8_t>& image, std::span<const std::uint8_t> input) {
  std::vector<Read> reads;
  for (std::uint64_t p = 0; p + texinsert::kScanTail <= image.size(); ++p) {
    if (!texinsert::match_texture_record(image.data(), p)) continue;
    const auto record = kit::record_at<texinsert::TextureRecord>(image.data(), p);
    const std::uint32_t x = record.data_offset;
    const std::uint64_t count = record.data_size;
    const DdsShape shape = dds_shape(input, x);
    if (!shape.present || x + count > image.size()) continue;
    if (shape.size < count + texinsert::kDdsHeaderSize) continue;
    for (std::uint64_t i = 0; i < count; ++i) {
      image[x + i] = dds_byte(input, x, texinsert::kDdsHeaderSize + i);
    }
    reads.push_back({x, count});
  }
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]);
  if (size > 0) std::memcpy(image.get(), data, size);
  std::vector<Read> reads;
  const MemoryFiles files{input, {image.get(), size}, &reads};
  texinsert::scan_texture_records(image.get(), size, kBase, files);

  std::vector<std::uint8_t> expected(data, data + size);
  check(reads == model_run(expected, input));
  check(size == 0 || std::memcmp(image.get(), expected.data(), size) == 0);
  return 0;
}
