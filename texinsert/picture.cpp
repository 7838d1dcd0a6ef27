#include "texinsert/picture.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

// stb decodes a PNG file once it has been checked here (below): PNG only, from memory only.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS (1 << 14)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace texinsert {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
constexpr std::uint32_t kLargestChunk = 0x7FFFFFFF;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends the chunk of `type` whose data are the `size` bytes already at the end of `out`, after
// room left for its length and type at `start`.
void close_chunk(Bytes& out, std::size_t start, const char (&type)[5]) {
  const auto size = static_cast<std::uint32_t>(out.size() - start - 8);
  for (int i = 0; i < 4; ++i)
    out[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  std::memcpy(&out[start + 4], type, 4);
  const uLong crc = crc32(0, &out[start + 4], size + 4);
  put_be32(out, static_cast<std::uint32_t>(crc));
}

std::size_t open_chunk(Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + 8);
  return start;
}

// Bytes of one row of `width` pixels of `bits` bits each, without its filter byte.
std::uint64_t row_bytes(std::uint64_t width, unsigned bits) {
  return (width * bits + 7) / 8;
}

unsigned channels_of(unsigned colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    default:
      return 4;
  }
}

bool valid_depth(unsigned colour_type, unsigned depth) {
  switch (colour_type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The bytes the zlib stream of a picture inflates to: every row with its filter byte, for an
// interlaced picture the rows of each of the seven passes that has pixels.
std::uint64_t image_data_size(const PngHeader& h) {
  const unsigned bits = h.bit_depth * channels_of(h.colour_type);
  if (!h.interlaced) return std::uint64_t{h.height} * (1 + row_bytes(h.width, bits));
  static constexpr unsigned kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  static constexpr unsigned kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  std::uint64_t total = 0;
  for (std::size_t p = 0; p < 7; ++p) {
    const std::uint64_t w =
        h.width > kStart[p][0] ? (h.width - kStart[p][0] + kStep[p][0] - 1) / kStep[p][0] : 0;
    const std::uint64_t rows =
        h.height > kStart[p][1] ? (h.height - kStart[p][1] + kStep[p][1] - 1) / kStep[p][1] : 0;
    if (w > 0 && rows > 0) total += rows * (1 + row_bytes(w, bits));
  }
  return total;
}

std::string chunk_name(const std::uint8_t* type) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = type[i];
    name += (c >= 0x21 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return name;
}

// The zlib stream of the image data, inflated into a small buffer only to count its bytes and
// check it whole; nothing of it is kept.
class StreamCheck {
 public:
  explicit StreamCheck(std::uint64_t expected) : expected_(expected) {
    ok_ = inflateInit(&stream_) == Z_OK;
  }
  ~StreamCheck() {
    if (ok_) inflateEnd(&stream_);
  }
  StreamCheck(const StreamCheck&) = delete;
  StreamCheck& operator=(const StreamCheck&) = delete;

  // Feeds the data of one IDAT chunk. Empty when it went well so far.
  std::string feed(const std::uint8_t* data, std::uint32_t size) {
    if (!ok_) return "out of memory for the zlib stream";
    if (ended_) return {};                       // bytes after the stream's end are not image data
    stream_.next_in = const_cast<Bytef*>(data);  // zlib's interface; it never writes there
    stream_.avail_in = size;
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = scratch_.data();
      stream_.avail_out = static_cast<uInt>(scratch_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (stream_.total_out > expected_)
        return "damaged: its image data hold more bytes than its picture takes";
      if (result == Z_STREAM_END) {
        ended_ = true;
      } else if (result == Z_DATA_ERROR) {
        return std::string("damaged: its image data fail the zlib check (") +
               (stream_.msg != nullptr ? stream_.msg : "bad data") + ")";
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        return "damaged: its image data cannot be inflated";
      }
    }
    return {};
  }

  // Empty when the stream ended (its Adler-32 checked) with exactly the expected bytes.
  std::string finish() const {
    if (!ended_) return "cut short: its image data end early";
    if (stream_.total_out != expected_)
      return "damaged: its image data hold fewer bytes than its picture takes";
    return {};
  }

 private:
  z_stream stream_{};
  std::uint64_t expected_;
  bool ok_ = false;
  bool ended_ = false;
  std::array<std::uint8_t, 1 << 15> scratch_{};
};

// The header chunk IHDR (`length` bytes at `data`) read into `header`: empty when it is sound, of
// a picture of `width` x `height` pixels that this reader decodes; otherwise what is wrong.
std::string read_header_chunk(const std::uint8_t* data, std::uint32_t length, unsigned width,
                              unsigned height, PngHeader& header) {
  if (length != 13) return "damaged: a header chunk of " + std::to_string(length) + " bytes";
  header.width = be32(data);
  header.height = be32(data + 4);
  header.bit_depth = data[8];
  header.colour_type = data[9];
  header.interlaced = data[12] == 1;
  if (header.width == 0 || header.height == 0) return "damaged: a picture without pixels";
  if (header.width != width || header.height != height) return "size";
  if (!valid_depth(header.colour_type, header.bit_depth)) {
    return "unsupported: colour type " + std::to_string(header.colour_type) + " with bit depth " +
           std::to_string(header.bit_depth);
  }
  if (data[10] != 0 || data[11] != 0 || data[12] > 1) {
    return "unsupported: compression, filter or interlace method of another kind";
  }
  return {};
}

// One chunk of a PNG file: its length, type, name and data.
struct Chunk {
  std::uint32_t length = 0;
  const std::uint8_t* type = nullptr;
  const std::uint8_t* data = nullptr;
  std::string name;
};

// The chunk at `at` of `png`, its CRC checked, and `at` moved past it. Empty when it is whole
// and sound, otherwise what is wrong.
std::string next_chunk(std::span<const std::uint8_t> png, std::size_t& at, Chunk& chunk) {
  if (png.size() - at < kChunkOverhead) return "cut short";
  chunk.length = be32(&png[at]);
  chunk.type = &png[at + 4];
  if (chunk.length > kLargestChunk) {
    return "damaged: a chunk of " + std::to_string(chunk.length) + " bytes";
  }
  if (png.size() - at - kChunkOverhead < chunk.length) return "cut short";
  chunk.data = chunk.type + 4;
  const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.type, chunk.length + 4));
  chunk.name = chunk_name(chunk.type);
  if (crc != be32(chunk.data + chunk.length)) {
    return "damaged: chunk " + chunk.name + " fails its CRC check";
  }
  at += kChunkOverhead + chunk.length;
  return {};
}

// Checks the file whole, as described in the header, and fills `header`. Empty when the file
// holds a sound picture of width x height; "size" alone when it holds another size.
std::string check_png(std::span<const std::uint8_t> png, unsigned width, unsigned height,
                      PngHeader& header) {
  if (png.size() < sizeof kPngSignature ||
      std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return "not a PNG file";
  }
  std::size_t at = sizeof kPngSignature;
  std::unique_ptr<StreamCheck> stream;
  bool palette = false, seen_image_data = false, image_data_ended = false;
  for (bool first = true;; first = false) {
    Chunk chunk;
    if (std::string problem = next_chunk(png, at, chunk); !problem.empty()) return problem;
    const std::uint32_t length = chunk.length;
    const std::uint8_t* type = chunk.type;
    const std::uint8_t* data = chunk.data;
    const std::string& name = chunk.name;

    if (first != (name == "IHDR")) return "damaged: the header chunk IHDR is not first";
    if (name == "IHDR") {
      std::string problem = read_header_chunk(data, length, width, height, header);
      if (!problem.empty()) return problem;
      stream = std::make_unique<StreamCheck>(image_data_size(header));
    } else if (name == "PLTE") {
      palette = true;
    } else if (name == "IDAT") {
      if (image_data_ended) return "damaged: its image data are split by other chunks";
      if (header.colour_type == 3 && !palette) return "damaged: a palette picture without palette";
      std::string problem = stream->feed(data, length);
      if (!problem.empty()) return problem;
    } else if (name == "IEND") {
      return stream->finish();
    } else if ((type[0] & 0x20) == 0) {
      return "unsupported: critical chunk " + name;
    }
    // Other ancillary chunks (text, colour profiles, ...) are checked and passed over.
    if (name == "IDAT") {
      seen_image_data = true;
    } else if (seen_image_data) {
      image_data_ended = true;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, unsigned width, unsigned height,
                                     int level) {
  Bytes png;
  if (width == 0 || height == 0 || width > (1U << 24) || height > (1U << 24) ||
      std::uint64_t{width} * height > (std::uint64_t{1} << 32))
    return png;
  png.assign(std::begin(kPngSignature), std::end(kPngSignature));
  std::size_t chunk = open_chunk(png);
  put_be32(png, width);
  put_be32(png, height);
  png.insert(png.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, not interlaced
  close_chunk(png, chunk, "IHDR");

  // Every row filtered with Sub (the difference from the pixel on its left): cheap, and the best
  // single filter for the smooth pictures textures mostly are.
  z_stream z{};
  if (deflateInit(&z, std::clamp(level, 0, 9)) != Z_OK) return {};
  const std::size_t stride = std::size_t{width} * 4;
  Bytes row(stride + 1);
  chunk = open_chunk(png);
  // Room for the whole stream at once: deflateBound is what the worst input can take.
  const std::size_t start = png.size();
  png.resize(start + deflateBound(&z, static_cast<uLong>((stride + 1) * height)) + 64);
  z.next_out = &png[start];
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(png.size() - start, UINT_MAX));
  int result = Z_OK;
  for (unsigned y = 0; y <= height && result == Z_OK; ++y) {
    const bool last = y == height;
    if (!last) {
      const std::uint8_t* src = rgba + stride * y;
      row[0] = 1;
      std::memcpy(&row[1], src, 4);
      for (std::size_t i = 4; i < stride; ++i)
        row[i + 1] = static_cast<std::uint8_t>(src[i] - src[i - 4]);
      z.next_in = row.data();
      z.avail_in = static_cast<uInt>(row.size());
    }
    result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_OK && (z.avail_in > 0 || last)) result = Z_BUF_ERROR;  // out of room
  }
  png.resize(png.size() - z.avail_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END || png.size() - chunk - 8 > kLargestChunk) return {};
  close_chunk(png, chunk, "IDAT");
  close_chunk(png, open_chunk(png), "IEND");
  return png;
}

std::string png_kind(const PngHeader& header) {
  static constexpr const char* kNames[] = {"grey", "?",   "RGB", "palette", "grey with alpha",
                                           "?",    "RGBA"};
  const char* name = header.colour_type < 7 ? kNames[header.colour_type] : "?";
  return std::to_string(header.bit_depth) + "-bit " + name +
         (header.interlaced ? ", interlaced" : "");
}

std::uint64_t png_file_limit(unsigned width, unsigned height) {
  const std::uint64_t rows = std::uint64_t{height} * 2;  // interlaced rows, at most twice as many
  return 2 * (rows + std::uint64_t{width} * height * 8) + (std::uint64_t{16} << 20);
}

std::vector<std::uint8_t> read_png(std::span<const std::uint8_t> png, unsigned width,
                                   unsigned height, PngHeader& header, std::string& why) {
  header = {};
  why = check_png(png, width, height, header);
  if (why == "size") {
    why =
        "holds a picture of " + std::to_string(header.width) + "x" + std::to_string(header.height);
  }
  if (!why.empty()) return {};
  if (png.size() > INT_MAX) {
    why = "unsupported: a file of more than 2 GiB";
    return {};
  }
  int w = 0, h = 0, channels = 0;
  const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4),
      stbi_image_free);
  if (pixels == nullptr || static_cast<unsigned>(w) != width ||
      static_cast<unsigned>(h) != height) {
    // Its structure and zlib stream were sound: what is left is in the rows themselves (a filter
    // type that does not exist, for one).
    const char* reason = stbi_failure_reason();
    why = "damaged: " + png_kind(header) + " rows that cannot be decoded (" +
          (reason != nullptr ? reason : "unknown") + ")";
    return {};
  }
  return {pixels.get(), pixels.get() + std::size_t{width} * height * 4};
}

}  // namespace texinsert
