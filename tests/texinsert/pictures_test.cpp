// Records' pixel data as pictures: the DXT3 decoder against an independent one, the encoder's
// round trips, PNG bytes and contact sheets.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "texinsert/contact_sheet.h"
#include "texinsert/dds_file.h"
#include "texinsert/dxt3.h"
#include "texinsert/picture.h"
#include "texinsert/png_files.h"

#include <zlib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace texinsert_test::png;
using texinsert::decode_dxt3;
using texinsert::encode_dxt3;

Bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(count);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// One DXT3 block: alpha nibbles, end points and indices given pixel by pixel.
Bytes block(const std::array<int, 16>& alpha, std::uint16_t c0, std::uint16_t c1,
            const std::array<int, 16>& index) {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[i / 2] |= static_cast<std::uint8_t>(alpha[i] << (4 * (i & 1)));
  b[8] = c0 & 0xFF, b[9] = c0 >> 8, b[10] = c1 & 0xFF, b[11] = c1 >> 8;
  for (int i = 0; i < 16; ++i)
    b[12 + i / 4] |= static_cast<std::uint8_t>(index[i] << (2 * (i % 4)));
  return b;
}

std::array<std::uint8_t, 4> pixel(const Bytes& rgba, unsigned width, unsigned x, unsigned y) {
  const std::size_t at = (std::size_t{y} * width + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// ---- Decoder ----------------------------------------------------------------------------------

TEST(Dxt3Decode, FourColoursWhateverTheOrderOfTheEndPoints) {
  const std::array<int, 16> alpha{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::array<int, 16> index{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
  // Pure red and pure blue as c0 > c1, then as c0 < c1 (which three-colour DXT1 would read
  // with black for index 3).
  for (const bool red_first : {true, false}) {
    SCOPED_TRACE(red_first ? "c0 > c1" : "c0 < c1");
    const Bytes data =
        red_first ? block(alpha, 0xF800, 0x001F, index) : block(alpha, 0x001F, 0xF800, index);
    const Bytes rgba = decode_dxt3(data, 4, 4);
    ASSERT_EQ(rgba.size(), 64u);
    using P = std::array<std::uint8_t, 4>;
    const P first = red_first ? P{255, 0, 0, 0} : P{0, 0, 255, 0};
    const P second = red_first ? P{0, 0, 255, 17} : P{255, 0, 0, 17};
    const P third = red_first ? P{170, 0, 85, 34} : P{85, 0, 170, 34};
    const P fourth = red_first ? P{85, 0, 170, 51} : P{170, 0, 85, 51};
    EXPECT_EQ(pixel(rgba, 4, 0, 0), first);
    EXPECT_EQ(pixel(rgba, 4, 1, 0), second);
    EXPECT_EQ(pixel(rgba, 4, 2, 0), third);
    EXPECT_EQ(pixel(rgba, 4, 3, 0), fourth);
    EXPECT_EQ(pixel(rgba, 4, 3, 3)[3], 255);
  }
  // Bit replication: 565 value 1 in each channel gives 8, 4, 8; equal end points, one colour.
  const Bytes grey = decode_dxt3(block(alpha, 0x0821, 0x0821, index), 4, 4);
  EXPECT_EQ(pixel(grey, 4, 3, 0), (std::array<std::uint8_t, 4>{8, 4, 8, 51}));
}

TEST(Dxt3Decode, ReadsNothingPastTheRecordsBytes) {
  // 17 x 19 takes 5 x 5 blocks (400 bytes) but a record holds 323: the decoder gets exactly
  // those, followed in memory by bytes it must not read.
  Bytes buffer = random_bytes(400, 7);
  std::fill(buffer.begin() + 323, buffer.end(), 0xFF);
  const Bytes cut = decode_dxt3(std::span(buffer).first(323), 17, 19);
  Bytes zero_padded = buffer;
  std::fill(zero_padded.begin() + 323, zero_padded.end(), 0);
  ASSERT_EQ(cut.size(), 17u * 19 * 4);
  EXPECT_EQ(cut, decode_dxt3(zero_padded, 17, 19));
  // Blocks 21 to 24 are missing whole: transparent black.
  EXPECT_EQ(pixel(cut, 17, 16, 18), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(cut, 17, 4, 16), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // No data at all: a transparent black picture; no pixels: nothing.
  EXPECT_EQ(decode_dxt3({}, 16, 16), Bytes(16 * 16 * 4, 0));
  EXPECT_TRUE(decode_dxt3(buffer, 0, 16).empty());
}

// ImageMagick's reading of a DXT3 DDS file as 8-bit RGBA, or empty when it fails.
Bytes convert_dds(const e2e::ScratchDir& dir, const Bytes& blocks, unsigned width,
                  unsigned height) {
  const texinsert::DdsHeader header = texinsert::dxt3_header(width, height);
  std::string file(reinterpret_cast<const char*>(&header), sizeof header);
  file.append(blocks.begin(), blocks.end());
  e2e::write_file(dir / "image.dds", file);
  const std::string command = "convert '" + (dir / "image.dds").string() +
                              "' -depth 8 'rgba:" + (dir / "image.rgba").string() +
                              "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  const std::string out = e2e::read_file(dir / "image.rgba");
  return Bytes(out.begin(), out.end());
}

TEST(Dxt3Decode, AgreesWithImageMagick) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick's convert is not on PATH";
  e2e::ScratchDir dir;
  // Every block holds all 16 alpha values and all four indices, shifted from block to block;
  // the end points are random, a third of the blocks with c0 < c1 and a few with c0 == c1.
  // 18 x 10 has blocks cut by both edges.
  for (const auto& [width, height] : {std::pair{64u, 32u}, std::pair{18u, 10u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const unsigned count = (width + 3) / 4 * ((height + 3) / 4);
    std::mt19937 gen(width);
    Bytes blocks;
    int ascending = 0, equal = 0;
    for (unsigned n = 0; n < count; ++n) {
      std::array<int, 16> alpha{}, index{};
      for (int i = 0; i < 16; ++i) alpha[i] = (i + n) % 16, index[i] = (i + n / 2) % 4;
      auto c0 = static_cast<std::uint16_t>(gen()), c1 = static_cast<std::uint16_t>(gen());
      if (n % 7 == 6) c1 = c0;
      if ((n % 3 == 0) == (c0 > c1)) std::swap(c0, c1);
      ascending += c0 < c1, equal += c0 == c1;
      const Bytes b = block(alpha, c0, c1, index);
      blocks.insert(blocks.end(), b.begin(), b.end());
    }
    ASSERT_GT(ascending, 0);
    ASSERT_GT(equal, 0);
    const Bytes theirs = convert_dds(dir, blocks, width, height);
    ASSERT_EQ(theirs.size(), std::size_t{width} * height * 4) << "convert failed";
    const Bytes ours = decode_dxt3(blocks, width, height);
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (i % 4 == 3) {
        ASSERT_EQ(ours[i], theirs[i]) << "alpha of pixel " << i / 4;
      } else {
        worst = std::max(worst, std::abs(ours[i] - theirs[i]));
      }
    }
    EXPECT_LE(worst, 2);
  }
}

// ---- Encoder ----------------------------------------------------------------------------------

Bytes flat(unsigned width, unsigned height, std::array<std::uint8_t, 4> colour) {
  Bytes rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = colour[i % 4];
  return rgba;
}

TEST(Dxt3Encode, FlatColoursThatBlocksHoldComeBackExactly) {
  // End points themselves (565 values bit-replicated), and one-third points: 252 is a third of
  // the way from 255 to 247 (5 bits) and from 251 to 255 (6 bits); 90 from 99 to 74 (5 bits)
  // and from 89 to 93 (6 bits).
  const std::array<std::uint8_t, 4> colours[] = {
      {0, 0, 0, 255},  {255, 255, 255, 255}, {255, 0, 0, 0},   {8, 4, 8, 136},
      {0, 0, 255, 17}, {252, 252, 252, 255}, {90, 90, 90, 68}, {255, 252, 0, 255},
  };
  for (const auto& c : colours) {
    SCOPED_TRACE(std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]));
    const Bytes rgba = flat(12, 8, c);
    EXPECT_EQ(decode_dxt3(encode_dxt3(rgba.data(), 12, 8), 12, 8), rgba);
  }
}

// Blocks of close colours, a step or two apart in each channel (a smooth gradient): the end
// points must spread the palette over them, not leave every pixel on one entry (a squared error
// of 136 to 167 in these blocks, where 40 is within reach).
TEST(Dxt3Encode, CloseColoursKeepTheirSteps) {
  using Rgb = std::array<std::uint8_t, 3>;
  const std::array<Rgb, 16> blocks[] = {
      {{{212, 30, 90},
        {212, 30, 90},
        {212, 30, 90},
        {213, 31, 90},
        {212, 29, 90},
        {212, 29, 90},
        {212, 29, 90},
        {212, 30, 90},
        {211, 28, 90},
        {211, 28, 90},
        {211, 28, 90},
        {211, 29, 90},
        {210, 27, 90},
        {210, 27, 90},
        {210, 28, 90},
        {210, 28, 90}}},
      {{{212, 30, 90},
        {212, 30, 90},
        {213, 31, 90},
        {213, 31, 90},
        {211, 29, 90},
        {212, 29, 90},
        {212, 30, 90},
        {212, 30, 90},
        {211, 28, 90},
        {211, 28, 90},
        {211, 29, 90},
        {211, 29, 90},
        {210, 27, 90},
        {210, 28, 90},
        {210, 28, 90},
        {210, 28, 90}}},
      {{{171, 48, 90},
        {171, 49, 90},
        {171, 49, 90},
        {171, 49, 90},
        {171, 50, 90},
        {170, 50, 90},
        {170, 50, 90},
        {170, 50, 90},
        {170, 52, 90},
        {170, 52, 90},
        {170, 52, 90},
        {170, 52, 90},
        {169, 54, 90},
        {169, 54, 90},
        {169, 54, 90},
        {169, 54, 90}}},
  };
  for (const auto& pixels : blocks) {
    Bytes rgba;
    for (const Rgb& p : pixels) rgba.insert(rgba.end(), {p[0], p[1], p[2], 255});
    const Bytes back = decode_dxt3(encode_dxt3(rgba.data(), 4, 4), 4, 4);
    int error = 0;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      if (i % 4 != 3) error += (rgba[i] - back[i]) * (rgba[i] - back[i]);
    }
    EXPECT_LE(error, 40) << "block beginning " << int(pixels[0][0]) << "," << int(pixels[0][1]);
  }
}

TEST(Dxt3Encode, AlphaWithinHalfAStepAndTheRecordsSize) {
  for (const auto& [width, height] :
       {std::pair{16u, 16u}, std::pair{17u, 19u}, std::pair{32u, 20u}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const Bytes rgba = random_bytes(std::size_t{width} * height * 4, width * height);
    const Bytes data = encode_dxt3(rgba.data(), width, height);
    ASSERT_EQ(data.size(), std::size_t{width} * height);
    const Bytes back = decode_dxt3(data, width, height);
    // The alpha of the pixels whose blocks the record holds whole; 17 x 19 loses the rest.
    const std::size_t whole_blocks = data.size() / 16;
    const unsigned across = (width + 3) / 4;
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x) {
        if ((y / 4) * across + x / 4 >= whole_blocks) continue;
        const int a = rgba[(std::size_t{y} * width + x) * 4 + 3];
        const int b = back[(std::size_t{y} * width + x) * 4 + 3];
        ASSERT_LE(std::abs(a - b), 8) << x << "," << y;
      }
  }
}

TEST(Dxt3Encode, ADecodedPictureEncodesToTheSamePixels) {
  // Random blocks (any end points, any indices) and records cut short by sides that are not
  // multiples of 4.
  for (const auto& [width, height] :
       {std::pair{64u, 64u}, std::pair{17u, 19u}, std::pair{17u, 17u}, std::pair{18u, 21u}}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " seed " +
                   std::to_string(seed));
      const Bytes record = random_bytes(std::size_t{width} * height, seed * 1000 + width);
      const Bytes picture = decode_dxt3(record, width, height);
      const Bytes again = encode_dxt3(picture.data(), width, height);
      ASSERT_EQ(again.size(), record.size());
      EXPECT_EQ(decode_dxt3(again, width, height), picture);
    }
  }
}

TEST(Dxt3Encode, KeptBlocksStayByteForByte) {
  const unsigned width = 18, height = 21;
  const Bytes record = random_bytes(std::size_t{width} * height, 99);
  Bytes picture = decode_dxt3(record, width, height);
  EXPECT_EQ(encode_dxt3(picture.data(), width, height, record), record);
  // One pixel changed in block column 2, row 1: only that block's 16 bytes (block 7) change.
  picture[(std::size_t{5} * width + 9) * 4 + 1] ^= 0x80;
  const Bytes changed = encode_dxt3(picture.data(), width, height, record);
  ASSERT_EQ(changed.size(), record.size());
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i / 16 == 7) continue;
    ASSERT_EQ(changed[i], record[i]) << "byte " << i;
  }
  EXPECT_NE(Bytes(changed.begin() + 7 * 16, changed.begin() + 8 * 16),
            Bytes(record.begin() + 7 * 16, record.begin() + 8 * 16));
}

// ---- PNG ------------------------------------------------------------------------------------

std::string read_png_why(const Bytes& png, unsigned width, unsigned height) {
  texinsert::PngHeader header;
  std::string why;
  const Bytes rgba = texinsert::read_png(png, width, height, header, why);
  EXPECT_TRUE(rgba.empty());
  return why;
}

TEST(Png, RoundTripKeepsEveryPixelAndTheSizeAtEveryLevel) {
  const Bytes rgba = random_bytes(13 * 7 * 4, 5);
  for (const int level : {0, 1, 9}) {
    const Bytes png = texinsert::encode_png(rgba.data(), 13, 7, level);
    ASSERT_GT(png.size(), 8u);
    texinsert::PngHeader header;
    std::string why = "unset";
    EXPECT_EQ(texinsert::read_png(png, 13, 7, header, why), rgba) << level;
    EXPECT_EQ(why, "");
    EXPECT_EQ(header.width, 13u);
    EXPECT_EQ(texinsert::png_kind(header), "8-bit RGBA");
  }
  EXPECT_TRUE(texinsert::encode_png(rgba.data(), 0, 7).empty());
}

// Every kind of PNG file is read as the same 8-bit RGBA: grey and palette at every depth, 16-bit
// channels by their high byte, alpha from tRNS, interlaced or not. Pictures of 11 x 6 leave
// every pass and every packed row incomplete.
TEST(Png, ReadsEveryKindOfPicture) {
  const unsigned w = 11, h = 6;
  struct Kind {
    std::uint8_t colour_type, depth;
  };
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4},  {0, 8}, {0, 16}, {3, 1}, {3, 2}, {3, 4},
                        {3, 8}, {2, 8}, {2, 16}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  std::mt19937 gen(17);
  for (const Kind& k : kinds)
    for (const bool interlaced : {false, true}) {
      const unsigned channels = k.colour_type == 0 || k.colour_type == 3 ? 1
                                : k.colour_type == 4                     ? 2
                                : k.colour_type == 2                     ? 3
                                                                         : 4;
      const std::uint32_t max = (1u << k.depth) - 1;
      std::vector<std::uint32_t> samples(std::size_t{w} * h * channels);
      for (auto& v : samples) v = gen() & max;
      Bytes palette, transparency, expected;
      if (k.colour_type == 3) {
        for (std::uint32_t i = 0; i <= max; ++i) {
          for (int c = 0; c < 3; ++c) palette.push_back(static_cast<std::uint8_t>(gen()));
          transparency.push_back(static_cast<std::uint8_t>(gen()));
        }
      }
      const auto eight = [&](std::uint32_t v) {
        return static_cast<std::uint8_t>(k.depth == 16 ? v >> 8 : v * 255 / max);
      };
      for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
        const std::uint32_t* s = &samples[p * channels];
        if (k.colour_type == 3) {
          expected.insert(expected.end(), {palette[s[0] * 3], palette[s[0] * 3 + 1],
                                           palette[s[0] * 3 + 2], transparency[s[0]]});
        } else if (channels <= 2) {
          const std::uint8_t g = eight(s[0]);
          expected.insert(expected.end(),
                          {g, g, g, channels == 2 ? eight(s[1]) : std::uint8_t{255}});
        } else {
          expected.insert(expected.end(), {eight(s[0]), eight(s[1]), eight(s[2]),
                                           channels == 4 ? eight(s[3]) : std::uint8_t{255}});
        }
      }
      const Ihdr ihdr{w, h, k.depth, k.colour_type, static_cast<std::uint8_t>(interlaced)};
      const Bytes png =
          png_file(ihdr, zlib_of(image_data(samples, w, h, channels, k.depth, interlaced)), palette,
                   transparency);
      texinsert::PngHeader header;
      std::string why;
      const Bytes rgba = texinsert::read_png(png, w, h, header, why);
      SCOPED_TRACE(texinsert::png_kind(header));
      EXPECT_EQ(why, "");
      EXPECT_EQ(rgba, expected);
    }
}

// Damaged and hostile files are refused with the reason, before any pixel is decoded: nothing
// of a picture of the size they declare is ever allocated.
TEST(Png, DamagedAndHostileFilesAreRefused) {
  const unsigned w = 16, h = 16;
  const Ihdr rgba8{w, h, 8, 6, 0};
  const Bytes raw = image_data(std::vector<std::uint32_t>(w * h * 4, 0x80), w, h, 4, 8, false);
  const Bytes stream = zlib_of(raw);
  const Bytes good = png_file(rgba8, stream);

  Bytes bad_crc = good;
  bad_crc[19] ^= 0x01;  // the width, which its CRC no longer fits
  Bytes bad_adler = stream;
  bad_adler.back() ^= 0x01;
  Bytes bad_filter = raw;
  bad_filter[0] = 7;
  const Bytes hidden = hidden_stream();
  Bytes no_end = good;
  no_end.resize(no_end.size() - 12);
  const Bytes not_png = {'D', 'D', 'S', ' ', 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    Bytes png;
    std::string why;
  } cases[] = {
      {"empty", {}, "not a PNG file"},
      {"not a PNG", not_png, "not a PNG file"},
      {"bad chunk CRC", bad_crc, "damaged: chunk IHDR fails its CRC check"},
      {"bad Adler-32", png_file(rgba8, bad_adler),
       "damaged: its image data fail the zlib check (incorrect data check)"},
      {"cut short", Bytes(good.begin(), good.begin() + 60), "cut short"},
      {"no IEND", no_end, "cut short"},
      {"image data cut short", png_file(rgba8, Bytes(stream.begin(), stream.end() - 8)),
       "cut short: its image data end early"},
      {"too few bytes", png_file(rgba8, zlib_of(Bytes(raw.begin(), raw.end() - 4))),
       "damaged: its image data hold fewer bytes than its picture takes"},
      {"huge hidden stream", png_file(rgba8, hidden),
       "damaged: its image data hold more bytes than its picture takes"},
      {"huge declared size", png_file({16384, 16384, 8, 6, 0}, stream),
       "holds a picture of 16384x16384"},
      {"16-bit huge", png_file({16384, 16384, 16, 6, 0}, stream), "holds a picture of 16384x16384"},
      {"no such depth", png_file({w, h, 16, 3, 0}, stream),
       "unsupported: colour type 3 with bit depth 16"},
      {"palette missing", png_file({w, h, 8, 3, 0}, stream),
       "damaged: a palette picture without palette"},
      {"bad filter", png_file(rgba8, zlib_of(bad_filter)),
       "damaged: 8-bit RGBA rows that cannot be decoded (invalid filter)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_png_why(c.png, w, h), c.why);
  }
  // The file limit for a record's picture leaves room for any way of storing it, and no more.
  EXPECT_GE(texinsert::png_file_limit(w, h), good.size());
  EXPECT_LT(texinsert::png_file_limit(w, h), std::uint64_t{64} << 20);
  EXPECT_GT(texinsert::png_file_limit(8192, 8192), std::uint64_t{8192} * 8192 * 8);
}

// ---- Contact sheets -----------------------------------------------------------------------

TEST(ContactSheet, SheetNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texinsert::sheet_names("sheet.png", 1), V{"sheet.png"});
  EXPECT_EQ(texinsert::sheet_names("sheet.png", 3),
            (V{"sheet-1.png", "sheet-2.png", "sheet-3.png"}));
  EXPECT_EQ(texinsert::sheet_names("out.d/sheet", 2), (V{"out.d/sheet-1", "out.d/sheet-2"}));
  EXPECT_EQ(texinsert::sheet_names("a.b.png", 2), (V{"a.b-1.png", "a.b-2.png"}));
  EXPECT_TRUE(texinsert::sheet_names("sheet.png", 0).empty());
}

TEST(ContactSheet, RecordLabel) {
  EXPECT_EQ(texinsert::record_label("level.bin", 0x4C0, 17, 19),
            (std::vector<std::string>{"level.bin", "000004C0", "17x19"}));
}

TEST(ContactSheet, EntriesBeyondOneSheetGoOnMoreSheetsUnderTheSizeLimit) {
  // Cells of 72 x 144 (64 + 8, 64 + 8 + 3 lines of 24) under 500: at most 6 x 3 per sheet.
  const texinsert::SheetLayout small{.picture_side = 64, .label_lines = 3, .max_side = 500};
  const Bytes picture = flat(16, 16, {200, 10, 10, 255});
  std::vector<texinsert::SheetEntry> entries(
      50, {texinsert::record_label("level.bin", 0x400, 16, 16), picture, 16, 16});
  const auto sheets = texinsert::contact_sheets(entries, small);
  ASSERT_EQ(sheets.size(), 3u);
  for (const auto& s : sheets) {
    EXPECT_LE(s.width, 500u);
    EXPECT_LE(s.height, 500u);
    EXPECT_EQ(s.rgba.size(), std::size_t{s.width} * s.height * 4);
  }
  // 17 entries a sheet (16 on the last), 6 columns, 3 rows.
  EXPECT_EQ(sheets[0].width, 6u * 72);
  EXPECT_EQ(sheets[0].height, 3u * 144);
  // The default layout for a great many entries: every sheet under 8192 a side.
  for (const std::size_t count : {1u, 700u, 5000u}) {
    const texinsert::SheetGrid g = texinsert::plan_sheets(count);
    const std::size_t rows = (g.per_sheet + g.columns - 1) / g.columns;
    EXPECT_LT(std::size_t{g.columns} * g.cell_width, 8192u) << count;
    EXPECT_LT(rows * g.cell_height, 8192u) << count;
    EXPECT_GE(g.sheets * g.per_sheet, count);
  }
  // A square larger than a sheet may be is made smaller.
  const texinsert::SheetGrid huge = texinsert::plan_sheets(2, {.picture_side = 9000});
  EXPECT_LT(huge.cell_width, 8192u);
  EXPECT_LT(huge.cell_height, 8192u);
}

// Every picture fills its cell's square (aspect kept): small ones enlarged pixel for pixel,
// large ones averaged down, on a checkerboard where they are transparent, with their label.
TEST(ContactSheet, PicturesFillTheirCellsOnACheckerboardWithTheirLabel) {
  const texinsert::SheetLayout layout{.picture_side = 64, .label_lines = 3, .max_side = 8191};
  const Bytes clear = flat(32, 32, {0, 0, 0, 0});
  const Bytes half_red = flat(16, 16, {255, 0, 0, 128});
  const Bytes wide = flat(512, 256, {10, 200, 30, 255});
  const Bytes red_blue = {255, 0, 0, 255, 0, 0, 255, 255};
  const std::vector<texinsert::SheetEntry> entries = {{{"clear.bin"}, clear, 32, 32},
                                                      {{}, half_red, 16, 16},
                                                      {{"wide"}, wide, 512, 256},
                                                      {{"two"}, red_blue, 2, 1}};
  const auto sheets = texinsert::contact_sheets(entries, layout);
  ASSERT_EQ(sheets.size(), 1u);
  const auto& s = sheets[0];
  const auto at = [&](unsigned x, unsigned y) {
    const std::size_t i = (std::size_t{y} * s.width + x) * 4;
    return std::array<int, 4>{s.rgba[i], s.rgba[i + 1], s.rgba[i + 2], s.rgba[i + 3]};
  };
  using C = std::array<int, 4>;
  const C background{0x30, 0x30, 0x30, 255};
  // Cell 0: 32 x 32 enlarged to the 64 square at (4, 4), all transparent: the checkerboard of
  // 8-pixel squares shows.
  EXPECT_EQ(at(4, 4), (C{255, 255, 255, 255}));
  EXPECT_EQ(at(12, 4), (C{0xC0, 0xC0, 0xC0, 255}));
  EXPECT_EQ(at(12, 12), (C{255, 255, 255, 255}));
  EXPECT_EQ(at(67, 67), (C{255, 255, 255, 255}));
  EXPECT_EQ(at(3, 4), background);
  EXPECT_EQ(at(68, 4), background);
  // Cell 1 starts at x = 72: 16 x 16 half red enlarged 4 times, over white and over grey.
  EXPECT_EQ(at(72 + 4, 4), (C{255, 127, 127, 255}));
  EXPECT_EQ(at(72 + 12, 4), (C{224, 96, 96, 255}));
  EXPECT_EQ(at(72 + 67, 67), (C{255, 127, 127, 255}));
  // Two columns for four entries: cell 2 starts the second row, at y = 144 (64 + 8 + 3 lines
  // of 24). 512 x 256 reduced to 64 x 32, centred from y = 144 + 20.
  EXPECT_EQ(s.width, 2u * 72);
  EXPECT_EQ(s.height, 2u * 144);
  EXPECT_EQ(at(4, 164), (C{10, 200, 30, 255}));
  EXPECT_EQ(at(67, 195), (C{10, 200, 30, 255}));
  EXPECT_EQ(at(4, 163), background);
  EXPECT_EQ(at(4, 196), background);
  // Cell 3: 2 x 1 enlarged to 64 x 32, each pixel a block of 32 x 32 with a hard edge.
  EXPECT_EQ(at(72 + 4, 164), (C{255, 0, 0, 255}));
  EXPECT_EQ(at(72 + 35, 195), (C{255, 0, 0, 255}));
  EXPECT_EQ(at(72 + 36, 164), (C{0, 0, 255, 255}));
  EXPECT_EQ(at(72 + 67, 195), (C{0, 0, 255, 255}));
  // Labels under the square (y = 70 to 143): white strokes under cell 0, none under cell 1,
  // and letters two pixels thick (a white pixel with a white neighbour beside it).
  int white = 0, lone = 0;
  for (unsigned y = 70; y < 144; ++y)
    for (unsigned x = 0; x < 72; ++x) {
      if (at(x, y) != C{255, 255, 255, 255}) continue;
      ++white;
      lone += at(x - 1, y) != C{255, 255, 255, 255} && at(x + 1, y) != C{255, 255, 255, 255};
    }
  EXPECT_GT(white, 80);
  EXPECT_EQ(lone, 0);
  for (unsigned y = 70; y < 144; ++y)
    for (unsigned x = 72; x < 144; ++x) ASSERT_NE(at(x, y), (C{255, 255, 255, 255}));
}

}  // namespace
