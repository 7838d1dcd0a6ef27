// Contact sheets: many pictures on a few large ones, each scaled to fill its cell (nearest
// neighbour up, area-averaged down) on a checkerboard that shows its alpha, with a label under
// it in letters drawn twice their font's size, so a person finds a texture at a glance.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace texinsert {

// One picture for a sheet: the lines of its label and its pixels (width * height, 4 bytes
// each: R, G, B, A), which the sheet only reads.
struct SheetEntry {
  std::vector<std::string> label;
  std::span<const std::uint8_t> rgba;
  unsigned width = 0;
  unsigned height = 0;
};

// The label of a record's picture: the data file's name, the data offset as the DDS file names
// it, and the size: {"level.bin", "00000400", "16x16"}.
std::vector<std::string> record_label(const std::string& data_file, std::uint32_t data_offset,
                                      unsigned width, unsigned height);

struct SheetLayout {
  unsigned picture_side = 256;  // every picture is scaled to fill a square this size, its
                                // aspect kept (the square made smaller when one cell would not
                                // fit under max_side)
  unsigned label_lines = 3;     // lines of label under each picture (longer labels are cut)
  unsigned max_side = 8191;     // no sheet is wider or higher
};

// Where the entries go: `per_sheet` entries on each sheet (the last may hold fewer), in
// `columns` cells per row, entry i on sheet i / per_sheet.
struct SheetGrid {
  SheetLayout layout;
  std::size_t entries = 0;
  std::size_t sheets = 0;
  std::size_t per_sheet = 0;
  unsigned columns = 0;
  unsigned cell_width = 0;
  unsigned cell_height = 0;
};

// The grid for `entries` pictures: as few sheets as fit them, the entries shared evenly among
// them, each sheet about as wide as high.
SheetGrid plan_sheets(std::size_t entries, const SheetLayout& layout = {});

struct Sheet {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;  // width * height pixels, 4 bytes each, opaque
};

// Sheet number `sheet` of the grid, with no picture on it yet.
Sheet blank_sheet(const SheetGrid& grid, std::size_t sheet);

// Draws entry `index` (counted over all sheets) on its sheet, which blank_sheet made.
void draw_entry(Sheet& sheet, const SheetGrid& grid, std::size_t index, const SheetEntry& entry);

// All the sheets for `entries`, in order. To hold fewer pictures in memory at once, a caller
// makes one sheet at a time with plan_sheets, blank_sheet and draw_entry.
std::vector<Sheet> contact_sheets(std::span<const SheetEntry> entries,
                                  const SheetLayout& layout = {});

// The file names for `count` sheets asked for as `name`: the name itself for one sheet,
// otherwise the name with -1, -2, ... before its extension ("sheet.png" gives "sheet-1.png",
// "sheet-2.png", ...).
std::vector<std::string> sheet_names(const std::string& name, std::size_t count);

}  // namespace texinsert
