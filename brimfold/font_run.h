// The steps of a pass over a resource file's index that brimfold (which refills character blocks
// from font data files) and brimfold-extract (which writes them out) share: what becomes of each
// entry, the folders and the font data file it calls for, and the messages of both programs.
//
// examine_entry touches no file, so the steps also run over an image in memory alone (the fuzz
// harness does); font_insert.h and font_extract.h do what they say with the platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimfold/resource_index.h"
#include "common/platform/platform.h"

namespace brimfold {

// The exit codes of both programs.
constexpr int kSuccess = 0;
constexpr int kBadArguments = -1;  // the command line names no resource file
constexpr int kCannotMap = -2;     // the resource file cannot be mapped
constexpr int kNotFound = 22;      // it cannot be opened; also every other I/O failure
// A run that stops at the header or the index: not a resource file, or its header or index does
// not fit the file.
constexpr int kBadHeaderOrIndex = -3;

// Shows `text` in a message box captioned "Error" and gives `exit_code`: how both programs stop.
int fail(const std::string& text, int exit_code);

// The message naming the file for a header check that is not `resource_file`:
// "ui.res - Index out of file!".
std::string header_message(HeaderCheck check, std::string_view file_path);

// One of our own messages about entry j: its index and, where it can be read, the start of its
// name: `Entry 3 "fonts\big" - Block out of file!`.
std::string entry_message(const ResourceFile& file, std::uint32_t j, std::string_view what);
// Entry j as a front end names it: `entry 3 "fonts\big"` (the name where it can be read).
std::string entry_label(const ResourceFile& file, std::uint32_t j);

// What becomes of entry j in a pass.
struct EntryExamination {
  enum class Verdict {
    not_font,  // passed over without a word
    refused,   // a font that fails a check: `message` under `caption`, the entry left alone
    usable,    // a font whose block may be filled or written out
  };
  Verdict verdict = Verdict::not_font;
  std::string message;
  std::string caption;
  // refused: the entry and the reason in words, for front ends that name every refused entry:
  // `entry 2 "fonts\bad": its character count is 225, not 224, 663 or 1186`.
  std::string plain;
  CharacterBlock block;  // usable: inside the file
  // usable: the folders to create, in order (one for each '\' or '/' in the name, then the base
  // folder once more), and the font data file; paths as this system's file calls take them.
  std::vector<std::string> folders;
  std::string font_data_path;
};

// Examines entry j: the font checks, the block, the name and the paths. `path_buffer` is the last
// path built, the caption of the font check messages; a pass sets it to `font_data_path` after
// each usable entry.
EntryExamination examine_entry(const ResourceFile& file, std::uint32_t j, std::string_view base,
                               const std::string& path_buffer);

// Whether the resource file no longer is what `view` (made of `file`) showed: it shrank, grew or
// failed under the run. Checked before what was read through the view is trusted.
std::error_code file_changed(const kit::File& file, const kit::FileView& view);

// Whether a font data file of `size` bytes may go into the block: at most its size + 4 bytes.
bool font_data_fits(std::uint64_t size, const CharacterBlock& block);

// Clears the block for a font data file of `size` bytes that fits, and returns the part of it
// that the file's bytes after its first four fill: all of the block for a file of block size + 4
// bytes, nothing for one of 4 bytes or fewer.
std::span<std::uint8_t> clear_block(const ResourceFile& file, const CharacterBlock& block,
                                    std::uint64_t size);

// The four leading bytes that brimfold-extract writes before a block: the block's size as a
// little-endian 32-bit value. brimfold reads and ignores them.
std::array<std::uint8_t, 4> font_data_header(const CharacterBlock& block);

}  // namespace brimfold
