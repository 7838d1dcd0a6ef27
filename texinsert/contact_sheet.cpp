/*
 * Draws contact sheets: RGBA images that lay pictures out in a grid of cells, each a picture
 * fitted into a square over a checkerboard with lines of text beneath it. plan_sheets turns an
 * entry count and a layout into a SheetGrid, and the other steps read every size from that grid.
 * blank_sheet sizes one sheet to the entries it holds and fills it with the background. draw_entry
 * paints one entry into its slot. contact_sheets runs these steps in that order for every sheet,
 * and sheet_names numbers the output names when there is more than one sheet.
 */
#include "texinsert/contact_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_easy_font.h>
#pragma GCC diagnostic pop

namespace texinsert {
namespace {

constexpr unsigned kMargin = 4;     // around each picture's square
constexpr unsigned kFontScale = 2;  // stb_easy_font's strokes, each drawn 2 x 2 pixels
constexpr unsigned kLineHeight = 12 * kFontScale;  // the font's line advance, scaled
constexpr unsigned kChecker = 8;                   // side of a checkerboard square
constexpr std::uint8_t kBackground = 0x30;
constexpr std::uint8_t kCheckerDark = 0xC0;
constexpr std::uint8_t kCheckerLight = 0xFF;

// Callers keep x and y inside the sheet, since the index is not checked; every pixel written is
// opaque.
void put_pixel(Sheet& sheet, unsigned x, unsigned y, const std::uint8_t (&c)[3]) {
  std::uint8_t* p = &sheet.rgba[(std::size_t{y} * sheet.width + x) * 4];
  p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
}

// The picture scaled to fill a square of `side`, its aspect kept: the longer side becomes
// `side`. Enlarged, each pixel is the source pixel under it (nearest neighbour, so small textures
// keep their hard edges); reduced, each pixel is the average of the source pixels it covers,
// colours weighted by their alpha.
std::vector<std::uint8_t> fit(const SheetEntry& e, unsigned side, unsigned& w, unsigned& h) {
  // The longer side becomes `side` and the other is rounded to nearest, with at least 1: a 64 x 16
  // picture in 100 gives 100 x 25, and 8192 x 16 in 16 gives 16 x 1 rather than 0.
  if (e.width >= e.height) {
    w = side;
    h = std::max(1u,
                 static_cast<unsigned>((std::uint64_t{e.height} * side + e.width / 2) / e.width));
  } else {
    h = side;
    w = std::max(1u,
                 static_cast<unsigned>((std::uint64_t{e.width} * side + e.height / 2) / e.height));
  }
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  // Nearest neighbour: for 16 wide drawn 64 wide, x = 0..3 all read source column 0.
  if (w >= e.width) {
    for (unsigned y = 0; y < h; ++y) {
      const std::uint64_t sy = std::uint64_t{y} * e.height / h;
      for (unsigned x = 0; x < w; ++x) {
        const std::uint64_t sx = std::uint64_t{x} * e.width / w;
        std::memcpy(&out[(std::size_t{y} * w + x) * 4],
                    &e.rgba[static_cast<std::size_t>(sy * e.width + sx) * 4], 4);
      }
    }
    return out;
  }
  // Each output pixel covers source rows y0..y1 and columns x0..x1, at least one of each; for 256
  // into 100, x = 0 covers columns 0..1 and x = 1 covers 2..4.
  for (unsigned y = 0; y < h; ++y) {
    const unsigned y0 = static_cast<unsigned>(std::uint64_t{y} * e.height / h);
    const unsigned y1 =
        std::max(y0 + 1, static_cast<unsigned>(std::uint64_t{y + 1} * e.height / h));
    for (unsigned x = 0; x < w; ++x) {
      const unsigned x0 = static_cast<unsigned>(std::uint64_t{x} * e.width / w);
      const unsigned x1 =
          std::max(x0 + 1, static_cast<unsigned>(std::uint64_t{x + 1} * e.width / w));
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (unsigned sy = y0; sy < y1; ++sy)
        for (unsigned sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p = &e.rgba[(std::size_t{sy} * e.width + sx) * 4];
          // A fully transparent pixel adds nothing to the colour, so its RGB cannot tint the
          // result; alpha is the plain mean. One opaque red and one clear pixel give red 255,
          // alpha (255 + 1) / 2 = 128.
          for (int ch = 0; ch < 3; ++ch) sum[ch] += std::uint64_t{p[ch]} * p[3];
          sum[3] += p[3];
        }
      const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* q = &out[(std::size_t{y} * w + x) * 4];
      for (int ch = 0; ch < 3; ++ch)
        q[ch] = static_cast<std::uint8_t>(sum[3] == 0 ? 0 : (sum[ch] + sum[3] / 2) / sum[3]);
      q[3] = static_cast<std::uint8_t>((sum[3] + n / 2) / n);
    }
  }
  return out;
}

// One line of text in white, its top left corner at (x, y), cut to `max_width` pixels.
void draw_text(Sheet& sheet, unsigned x, unsigned y, std::string text, unsigned max_width) {
  // The font knows only printable ASCII.
  for (char& c : text)
    if (c < 32 || c > 126) c = '?';
  // stb_easy_font_width takes a non-const pointer and measures in font units, scaled here to
  // pixels.
  const auto width = [](const std::string& t) {
    return static_cast<unsigned>(stb_easy_font_width(const_cast<char*>(t.c_str()))) * kFontScale;
  };
  // Characters come off the end until the text plus "~" fits, and the "~" marks the cut. If
  // nothing fits, "~" alone is left, and the drawing below clips it at max_width.
  if (width(text) > max_width) {
    while (!text.empty() && width(text + "~") > max_width) text.pop_back();
    text += "~";
  }
  struct Vertex {
    float x, y, z;
    unsigned char colour[4];
  };
  // Each quad stb_easy_font_print writes is four of these 16-byte vertices, and it is told the
  // buffer's size in bytes. `count` is the number of quads written.
  std::vector<Vertex> quads(text.size() * 64 + 4);
  const int count = stb_easy_font_print(0, 0, text.data(), nullptr, quads.data(),
                                        static_cast<int>(quads.size() * sizeof(Vertex)));
  static constexpr std::uint8_t kWhite[3] = {255, 255, 255};
  for (int q = 0; q < count; ++q) {
    const Vertex* v = &quads[static_cast<std::size_t>(q) * 4];
    // Each quad becomes its bounding box, scaled and placed at (x, y), then filled after clipping
    // to max_width and to the sheet.
    float left = v[0].x, right = v[0].x, top = v[0].y, bottom = v[0].y;
    for (int i = 1; i < 4; ++i) {
      left = std::min(left, v[i].x), right = std::max(right, v[i].x);
      top = std::min(top, v[i].y), bottom = std::max(bottom, v[i].y);
    }
    const auto at = [](float coordinate, unsigned origin) {
      return origin + static_cast<unsigned>(std::lround(coordinate)) * kFontScale;
    };
    const unsigned x1 = std::min(at(right, x), x + max_width);
    const unsigned y1 = std::min(at(bottom, y), sheet.height);
    for (unsigned py = at(top, y); py < y1; ++py)
      for (unsigned px = at(left, x); px < x1 && px < sheet.width; ++px)
        put_pixel(sheet, px, py, kWhite);
  }
}

}  // namespace

// Returns three label lines: the data file, the offset as eight hex digits (0x4C0 gives
// "000004C0"), and the size (for example "64x16").
std::vector<std::string> record_label(const std::string& data_file, std::uint32_t data_offset,
                                      unsigned width, unsigned height) {
  char offset[16], size[32];
  // Both buffers hold the longest text these values make: nothing is cut short.
  static_cast<void>(
      std::snprintf(offset, sizeof offset, "%08X", static_cast<unsigned>(data_offset)));
  static_cast<void>(std::snprintf(size, sizeof size, "%ux%u", width, height));
  return {data_file, offset, size};
}

// Worked example: max_side 1024, 3 label lines and picture_side 128 give cells 136 x 208, 7
// columns by 4 rows, so 28 per sheet. 50 entries then make 2 sheets of 25. Columns start at
// ceil(sqrt(25)) = 5, but 5 rows do not fit, so they grow to 7, giving 4 rows.
SheetGrid plan_sheets(std::size_t entries, const SheetLayout& layout) {
  SheetGrid g;
  g.layout = layout;
  g.entries = entries;
  // A square too large for one cell under the size limit is made smaller.
  const unsigned label_height = layout.label_lines * kLineHeight;
  const unsigned room = layout.max_side > 2 * kMargin + label_height + 16
                            ? layout.max_side - 2 * kMargin - label_height
                            : 16;
  g.layout.picture_side = std::clamp(layout.picture_side, 1u, room);
  g.cell_width = g.layout.picture_side + 2 * kMargin;
  g.cell_height = g.layout.picture_side + 2 * kMargin + label_height;
  const unsigned max_columns = std::max(1u, layout.max_side / g.cell_width);
  const unsigned max_rows = std::max(1u, layout.max_side / g.cell_height);
  // Leaving here keeps per_sheet from being divided by zero sheets.
  if (entries == 0) return g;
  const std::size_t capacity = std::size_t{max_columns} * max_rows;
  g.sheets = (entries + capacity - 1) / capacity;
  // Spreads entries evenly, 25 and 25 rather than 28 and 22.
  g.per_sheet = (entries + g.sheets - 1) / g.sheets;
  // About as many rows as columns, the cells being near square; more columns when the rows
  // would not fit.
  g.columns = std::min<unsigned>(
      max_columns, static_cast<unsigned>(std::ceil(std::sqrt(static_cast<double>(g.per_sheet)))));
  while ((g.per_sheet + g.columns - 1) / g.columns > max_rows) ++g.columns;
  return g;
}

// An index past the last sheet gives a default Sheet. The last sheet may hold fewer entries, and
// it shrinks to fit them: 3 entries with 7 columns make a sheet 3 cells wide and 1 high.
Sheet blank_sheet(const SheetGrid& grid, std::size_t sheet) {
  Sheet s;
  const std::size_t first = sheet * grid.per_sheet;
  if (sheet >= grid.sheets || first >= grid.entries) return s;
  const std::size_t count = std::min(grid.per_sheet, grid.entries - first);
  const auto columns = static_cast<unsigned>(std::min<std::size_t>(grid.columns, count));
  const auto rows = static_cast<unsigned>((count + grid.columns - 1) / grid.columns);
  s.width = columns * grid.cell_width;
  s.height = rows * grid.cell_height;
  s.rgba.resize(std::size_t{s.width} * s.height * 4);
  for (std::size_t i = 0; i < s.rgba.size(); i += 4)
    s.rgba[i] = s.rgba[i + 1] = s.rgba[i + 2] = kBackground, s.rgba[i + 3] = 255;
  return s;
}

// `index` counts across all sheets, and slot is its place on this sheet. A cell that does not fit
// the sheet is skipped whole.
void draw_entry(Sheet& sheet, const SheetGrid& grid, std::size_t index, const SheetEntry& entry) {
  const std::size_t slot = index % std::max<std::size_t>(grid.per_sheet, 1);
  const unsigned cell_x = static_cast<unsigned>(slot % grid.columns) * grid.cell_width;
  const unsigned cell_y = static_cast<unsigned>(slot / grid.columns) * grid.cell_height;
  if (cell_x + grid.cell_width > sheet.width || cell_y + grid.cell_height > sheet.height) return;
  const unsigned side = grid.layout.picture_side;
  // The picture is drawn only when its pixels cover width x height. The label lines are drawn
  // either way.
  if (entry.width > 0 && entry.height > 0 &&
      entry.rgba.size() >= std::size_t{entry.width} * entry.height * 4) {
    unsigned w = 0, h = 0;
    const std::vector<std::uint8_t> picture = fit(entry, side, w, h);
    const unsigned left = cell_x + kMargin + (side - w) / 2;
    const unsigned top = cell_y + kMargin + (side - h) / 2;
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        const std::uint8_t* p = &picture[(std::size_t{y} * w + x) * 4];
        // The checkerboard is laid from the picture's own corner. Blending over it with alpha 128
        // makes black over light 255 come out as (255 * 127 + 127) / 255 = 127.
        const unsigned under = ((x / kChecker + y / kChecker) & 1) ? kCheckerDark : kCheckerLight;
        std::uint8_t c[3];
        for (int ch = 0; ch < 3; ++ch)
          c[ch] = static_cast<std::uint8_t>((p[ch] * p[3] + under * (255u - p[3]) + 127) / 255);
        put_pixel(sheet, left + x, top + y, c);
      }
  }
  // A label with more lines than the layout allows is cut, and each line is clipped to the
  // picture's width.
  const unsigned lines =
      static_cast<unsigned>(std::min<std::size_t>(entry.label.size(), grid.layout.label_lines));
  for (unsigned i = 0; i < lines; ++i)
    draw_text(sheet, cell_x + kMargin, cell_y + kMargin + side + 2 + i * kLineHeight,
              entry.label[i], side);
}

// Sheet s holds entries s * per_sheet up to the next sheet's first entry.
std::vector<Sheet> contact_sheets(std::span<const SheetEntry> entries, const SheetLayout& layout) {
  const SheetGrid grid = plan_sheets(entries.size(), layout);
  std::vector<Sheet> sheets;
  for (std::size_t s = 0; s < grid.sheets; ++s) {
    sheets.push_back(blank_sheet(grid, s));
    const std::size_t first = s * grid.per_sheet;
    for (std::size_t i = first; i < std::min(entries.size(), first + grid.per_sheet); ++i)
      draw_entry(sheets.back(), grid, i, entries[i]);
  }
  return sheets;
}

// One sheet keeps the name as it is. More sheets get "-N" before the extension: "out.png" gives
// "out-1.png", and "a.b/out" gives "a.b/out-1". A count of 0 gives no names.
std::vector<std::string> sheet_names(const std::string& name, std::size_t count) {
  if (count == 1) return {name};
  // The extension starts at the last dot of the last path component.
  const std::size_t slash = name.find_last_of("/\\");
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  std::vector<std::string> names;
  for (std::size_t i = 1; i <= count; ++i)
    names.push_back(name.substr(0, dot) + "-" + std::to_string(i) + name.substr(dot));
  return names;
}

}  // namespace texinsert
