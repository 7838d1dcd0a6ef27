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
#include "texinsert/dxt3.h"
#include "texinsert/extraction.h"
#include "texinsert/picture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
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

TEST(Png, RoundTripKeepsEveryPixelAndTheSize) {
  const Bytes rgba = random_bytes(13 * 7 * 4, 5);
  const Bytes png = texinsert::encode_png(rgba.data(), 13, 7);
  ASSERT_GT(png.size(), 8u);
  unsigned w = 0, h = 0;
  std::string why = "unset";
  EXPECT_EQ(texinsert::decode_png(png, w, h, why), rgba);
  EXPECT_EQ(w, 13u);
  EXPECT_EQ(h, 7u);
  EXPECT_EQ(why, "");
  EXPECT_TRUE(texinsert::encode_png(rgba.data(), 0, 7).empty());
}

TEST(Png, UnreadableFilesGiveAReason) {
  const Bytes rgba = random_bytes(16 * 16 * 4, 6);
  const Bytes png = texinsert::encode_png(rgba.data(), 16, 16);
  const Bytes not_png = {'D', 'D', 'S', ' ', 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  Bytes damaged = png;
  damaged[20] ^= 0xFF;  // the width, in the header chunk whose checksum no longer fits
  const struct {
    const char* name;
    Bytes bytes;
    std::string why_starts;
  } cases[] = {{"empty", {}, "not a PNG file"},
               {"not a PNG", not_png, "not a PNG file"},
               {"cut in half", cut, "unreadable PNG file: "},
               {"damaged", damaged, "unreadable PNG file: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned w = 1, h = 1;
    std::string why;
    EXPECT_TRUE(texinsert::decode_png(c.bytes, w, h, why).empty());
    EXPECT_EQ(why.substr(0, c.why_starts.size()), c.why_starts);
    EXPECT_GT(why.size(), 0u);
  }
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
  // Cells of 72 x 108 (64 + 8, 64 + 8 + 3 lines of 12) under 500: at most 6 x 4 per sheet.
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
  // 17 entries a sheet (16 on the last), 5 columns, 4 rows.
  EXPECT_EQ(sheets[0].width, 5u * 72);
  EXPECT_EQ(sheets[0].height, 4u * 108);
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

TEST(ContactSheet, PicturesLieOnACheckerboardWithTheirLabel) {
  const texinsert::SheetLayout layout{.picture_side = 64, .label_lines = 3, .max_side = 8191};
  const Bytes clear = flat(32, 32, {0, 0, 0, 0});
  const Bytes half_red = flat(32, 32, {255, 0, 0, 128});
  const Bytes wide = flat(512, 256, {10, 200, 30, 255});
  const std::vector<texinsert::SheetEntry> entries = {
      {{"clear.bin"}, clear, 32, 32},
      {{}, half_red, 32, 32},
      {{"wide"}, wide, 512, 256},
      {{"no pixels"}, {}, 0, 300}};  // only its label is drawn
  const auto sheets = texinsert::contact_sheets(entries, layout);
  ASSERT_EQ(sheets.size(), 1u);
  const auto& s = sheets[0];
  const auto at = [&](unsigned x, unsigned y) {
    const std::size_t i = (std::size_t{y} * s.width + x) * 4;
    return std::array<int, 4>{s.rgba[i], s.rgba[i + 1], s.rgba[i + 2], s.rgba[i + 3]};
  };
  using C = std::array<int, 4>;
  // Cell 0: a 32 x 32 picture shown 1:1, centred in the 64 square at (4, 4): from (20, 20),
  // all transparent, so the checkerboard of 8-pixel squares shows.
  EXPECT_EQ(at(20, 20), (C{255, 255, 255, 255}));
  EXPECT_EQ(at(28, 20), (C{0xC0, 0xC0, 0xC0, 255}));
  EXPECT_EQ(at(28, 28), (C{255, 255, 255, 255}));
  EXPECT_EQ(at(51, 51), (C{255, 255, 255, 255}));
  EXPECT_EQ(at(19, 20), (C{0x30, 0x30, 0x30, 255}));  // the background beside it
  // Cell 1 starts at x = 72: half red over white and over grey.
  EXPECT_EQ(at(72 + 20, 20), (C{255, 127, 127, 255}));
  EXPECT_EQ(at(72 + 28, 20), (C{224, 96, 96, 255}));
  // Two columns for four entries: cell 2 starts the second row, at y = 108 (64 + 8 + 3 lines
  // of 12). 512 x 256 scaled to 64 x 32, centred from y = 108 + 20.
  EXPECT_EQ(s.width, 2u * 72);
  EXPECT_EQ(s.height, 2u * 108);
  EXPECT_EQ(at(4, 128), (C{10, 200, 30, 255}));
  EXPECT_EQ(at(67, 159), (C{10, 200, 30, 255}));
  EXPECT_EQ(at(4, 127), (C{0x30, 0x30, 0x30, 255}));
  EXPECT_EQ(at(4, 160), (C{0x30, 0x30, 0x30, 255}));
  // Labels under the square (y = 70 to 107): white strokes under cell 0, none under cell 1.
  const auto white_in_label = [&](unsigned cell_x) {
    int count = 0;
    for (unsigned y = 70; y < 108; ++y)
      for (unsigned x = cell_x; x < cell_x + 72; ++x) count += at(x, y) == C{255, 255, 255, 255};
    return count;
  };
  EXPECT_GT(white_in_label(0), 20);
  EXPECT_EQ(white_in_label(72), 0);
}

}  // namespace
