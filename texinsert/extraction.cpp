#include "texinsert/extraction.h"

#include <algorithm>
#include <cstring>

namespace texinsert {
namespace {

// The bytes after a chunk's last position that a record found there reaches into.
constexpr std::uint64_t kRecordTail = sizeof(TextureRecord) - 1;

// Reads the chunk at reader.chunk and starts a search over it; false when it cannot be read whole.
bool load_chunk(RecordReader& reader) {
  const std::uint64_t positions = std::min(reader.chunk_size, reader.end - reader.chunk);
  const auto bytes = static_cast<std::size_t>(positions + kRecordTail);
  reader.buffer.resize(bytes);
  if (reader.file->read_at(reader.chunk, reader.buffer.data(), bytes) != bytes) {
    reader.read_error = true;
    return false;
  }
  // The search reads up to positions + 3, a record up to positions + 31: inside the buffer.
  reader.search = magic_search_from(reader.buffer.data(), 0, positions);
  return true;
}

}  // namespace

std::uint64_t dxt3_size(unsigned width, unsigned height) {
  return std::uint64_t{(width + 3) / 4} * ((height + 3) / 4) * 16;
}

DdsHeader dxt3_header(unsigned width, unsigned height) {
  DdsHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic.bytes, "DDS ", 4);
  header.size = sizeof(DdsHeader) - sizeof(header.magic);
  header.flags = kDdsdCaps | kDdsdHeight | kDdsdWidth | kDdsdPixelFormat | kDdsdLinearSize;
  header.height = height;
  header.width = width;
  header.pitch_or_linear_size = static_cast<std::uint32_t>(dxt3_size(width, height));
  header.pixel_format.size = sizeof(DdsPixelFormat);
  header.pixel_format.flags = kDdpfFourCc;
  std::memcpy(header.pixel_format.four_cc.bytes, "DXT3", 4);
  header.caps = kDdsCapsTexture;
  return header;
}

RecordReader read_records(const kit::File& file, std::uint64_t chunk_size) {
  RecordReader reader;
  reader.file = &file;
  reader.end = scan_end(file.size());
  reader.chunk_size = std::max<std::uint64_t>(chunk_size, 1);
  if (reader.end > 0) load_chunk(reader);
  return reader;
}

bool next_record(RecordReader& reader, FoundRecord& found) {
  while (!reader.read_error && reader.chunk < reader.end) {
    const std::uint64_t p = next_texture_record(reader.search);
    if (p < reader.search.end) {
      found.position = reader.chunk + p;
      found.record = kit::record_at<TextureRecord>(reader.buffer.data(), p);
      return true;
    }
    reader.chunk += reader.search.end;
    if (reader.chunk < reader.end) load_chunk(reader);
  }
  return false;
}

}  // namespace texinsert
