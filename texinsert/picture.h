// Pictures as PNG bytes, for the files a person edits in place of the records' pixel data. Only
// bytes in memory: the callers read and write the files.
//
// A PNG file is read only for a picture of a size the caller knows (a record's width x height),
// and only after it has been checked whole: every chunk's CRC, the header's size, bit depth and
// colour type, and the image data's zlib stream, its Adler-32 included, inflated into a small
// buffer that counts its bytes. No pixel is decoded, and nothing is allocated for the picture,
// before the file has shown that it holds exactly the picture asked for; a file cannot make the
// reading cost more than its picture does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace texinsert {

// The deflate level of the PNG files written: the fastest, as thousands of pictures are written
// at once. On the pictures of bench/dxt3_quality, level 3 makes the files 14 % smaller in all
// and takes 30 % longer; level 9 makes them 40 % smaller and takes 15 times as long.
constexpr int kPngLevel = 1;

// The PNG file of the picture `rgba` (width * height pixels, 4 bytes each: R, G, B, A), 8-bit
// RGBA, written with the deflate level `level` (0 to 9); empty when it cannot be made (a side of
// 0, or a picture too large).
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, unsigned width, unsigned height,
                                     int level = kPngLevel);

// What a PNG file's header chunk declares.
struct PngHeader {
  unsigned width = 0;  // 0: no header chunk was read
  unsigned height = 0;
  unsigned bit_depth = 0;
  unsigned colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  bool interlaced = false;
};

// "16-bit grey with alpha, interlaced": the kind of picture a header declares, for messages.
std::string png_kind(const PngHeader& header);

// The largest PNG file worth reading for a picture of width x height: its image data stored
// without compression at 16 bits per channel with alpha, twice over, and 16 MiB of other chunks.
// A larger file cannot be that picture as any editor writes it.
std::uint64_t png_file_limit(unsigned width, unsigned height);

// The pixels of the PNG file `png` as 4 bytes each (R, G, B, A, 8 bits; grey, palette and 16-bit
// files are converted, 16-bit channels keep their high byte), when it holds a picture of exactly
// `width` x `height`. Otherwise an empty vector and the reason in `why`: "not a PNG file", "cut
// short", "damaged: ..." (a CRC, the zlib stream or its Adler-32), "unsupported: ...". `header`
// receives what the file's header declares as soon as it is read (its width 0 when it is not);
// a picture of another size is refused before anything else of it is read, with `why` saying
// which size it holds.
std::vector<std::uint8_t> read_png(std::span<const std::uint8_t> png, unsigned width,
                                   unsigned height, PngHeader& header, std::string& why);

}  // namespace texinsert
