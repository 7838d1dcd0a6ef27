// Any bytes as a data file: texinsert's insertion plan runs over a heap copy of exactly the
// input's size, so AddressSanitizer reports any read or write outside it (a mapped file would
// hide over-reads up to the page's end). The DDS files come from memory, made from the input:
// for data offset X the input's byte at X picks whether the file is there and how large it is,
// and its pixel data are the input's bytes from X on, over and over, so that inserted data hold
// records of their own.
//
// A plain model of the run checks the result: every position 0 to size - 48 in order, tested
// with the record rules on the image as it is then, each record inserted when its DDS file is
// there, its data range inside the image and the DDS file long enough. The plan must make the
// same insertions, in the same order, to the same bytes, and plan exactly their ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "texinsert/insertion_plan.h"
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

// The DDS files in memory, as the plan asks a source of new bytes for them.
class MemoryDds : public texinsert::PixelSource {
 public:
  MemoryDds(std::span<const std::uint8_t> input, std::span<std::uint8_t> image,
            std::vector<Read>& reads)
      : input_(input), image_(image), reads_(reads) {}

  bool find(const texinsert::TextureRecord& record, const std::string& path) override {
    // "level/DXT3/%08X.dds" (with the native separator) of the record's data offset.
    data_offset_ = record.data_offset;
    check(path == texinsert::dds_path(kBase, data_offset_));
    shape_ = dds_shape(input_, data_offset_);
    return shape_.present;
  }
  std::string refusal(const texinsert::TextureRecord& record) override {
    check(shape_.present && record.data_offset == data_offset_);
    return shape_.size < std::uint64_t{record.data_size} + texinsert::kDdsHeaderSize ? "short" : "";
  }
  std::string read(const texinsert::TextureRecord& record, std::span<std::uint8_t> into) override {
    // Only the pixel data are read, only when there are enough of them, and only into the
    // record's data range inside the image.
    check(record.data_offset == data_offset_ && into.size() == record.data_size);
    check(texinsert::kDdsHeaderSize + into.size() <= shape_.size);
    check(into.data() == image_.data() + data_offset_ &&
          data_offset_ + std::uint64_t{into.size()} <= image_.size());
    for (std::size_t i = 0; i < into.size(); ++i) {
      into[i] = dds_byte(input_, data_offset_, texinsert::kDdsHeaderSize + i);
    }
    reads_.push_back({data_offset_, into.size()});
    return {};
  }

 private:
  std::span<const std::uint8_t> input_;
  std::span<std::uint8_t> image_;
  std::vector<Read>& reads_;
  std::uint32_t data_offset_ = 0;
  DdsShape shape_;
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
  MemoryDds source(input, {image.get(), size}, reads);
  const texinsert::InsertionPlan plan =
      texinsert::plan_insertions(image.get(), size, kBase, source);

  std::vector<std::uint8_t> expected(data, data + size);
  const std::vector<Read> expected_reads = model_run(expected, input);
  check(reads == expected_reads);
  check(size == 0 || std::memcmp(image.get(), expected.data(), size) == 0);
  check(plan.failure.empty() && plan.inserted == expected_reads.size());
  check(plan.change.old_size == size && plan.change.new_size == size);
  check(plan.change.ranges.size() == expected_reads.size());
  for (std::size_t i = 0; i < expected_reads.size(); ++i) {
    check(plan.change.ranges[i] ==
          kit::ByteRange{expected_reads[i].offset, expected_reads[i].count});
  }
  return 0;
}
