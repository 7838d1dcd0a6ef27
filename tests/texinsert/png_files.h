// PNG files made by the tests, chunk by chunk: any header, any image data, damaged on purpose.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace texinsert_test::png {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void add_chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t at = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, static_cast<std::uint32_t>(crc32(0, &png[at], static_cast<uInt>(data.size() + 4))));
}

struct Ihdr {
  std::uint32_t width, height;
  std::uint8_t depth, colour_type, interlace;
};

inline Bytes zlib_of(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// A PNG file of the header and the zlib stream given, with PLTE and tRNS chunks when given.
inline Bytes png_file(const Ihdr& h, const Bytes& stream, const Bytes& palette = {},
                      const Bytes& transparency = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, h.width);
  put32(header, h.height);
  for (const std::uint8_t b :
       {h.depth, h.colour_type, std::uint8_t{0}, std::uint8_t{0}, h.interlace})
    header.push_back(b);
  add_chunk(png, "IHDR", header);
  add_chunk(png, "tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  if (!palette.empty()) add_chunk(png, "PLTE", palette);
  if (!transparency.empty()) add_chunk(png, "tRNS", transparency);
  // The stream in two chunks, as editors split it.
  const auto half = static_cast<std::ptrdiff_t>(stream.size() / 2);
  add_chunk(png, "IDAT", Bytes(stream.begin(), stream.begin() + half));
  add_chunk(png, "IDAT", Bytes(stream.begin() + half, stream.end()));
  add_chunk(png, "IEND", {});
  return png;
}

// The image data of a picture whose samples are given row by row (channels per pixel, each of
// `depth` bits), packed as PNG packs them, every row with filter 0; interlaced in the seven
// passes when asked.
inline Bytes image_data(const std::vector<std::uint32_t>& samples, unsigned width, unsigned height,
                        unsigned channels, unsigned depth, bool interlaced) {
  const auto pack = [&](const std::vector<std::pair<unsigned, unsigned>>& pixels, Bytes& out) {
    out.push_back(0);
    unsigned bits = 0;
    std::uint32_t acc = 0;
    for (const auto& [x, y] : pixels)
      for (unsigned c = 0; c < channels; ++c) {
        const std::uint32_t v = samples[(std::size_t{y} * width + x) * channels + c];
        if (depth == 16) {
          out.push_back(static_cast<std::uint8_t>(v >> 8));
          out.push_back(static_cast<std::uint8_t>(v));
          continue;
        }
        acc = acc << depth | v;
        bits += depth;
        if (bits == 8) out.push_back(static_cast<std::uint8_t>(acc)), acc = 0, bits = 0;
      }
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  };
  static constexpr unsigned kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  static constexpr unsigned kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  Bytes raw;
  for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
    const unsigned x0 = interlaced ? kStart[pass][0] : 0, dx = interlaced ? kStep[pass][0] : 1;
    const unsigned y0 = interlaced ? kStart[pass][1] : 0, dy = interlaced ? kStep[pass][1] : 1;
    if (x0 >= width) continue;
    for (unsigned y = y0; y < height; y += dy) {
      std::vector<std::pair<unsigned, unsigned>> row;
      for (unsigned x = x0; x < width; x += dx) row.emplace_back(x, y);
      pack(row, raw);
    }
  }
  return raw;
}

// 64 MiB of zero bytes as one zlib stream: the image data of a 16 x 16 picture that would take
// far more memory than its picture.
inline Bytes hidden_stream() {
  Bytes hidden;
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 1), Z_OK);
  const Bytes zeros(1 << 20, 0);
  Bytes out(1 << 20);
  for (int i = 0; i < 64; ++i) {
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, i == 63 ? Z_FINISH : Z_NO_FLUSH);
      hidden.insert(hidden.end(), out.begin(), out.end() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return hidden;
}

}  // namespace texinsert_test::png
