// Writing the character blocks of a resource file's font entries out to the font data files that
// brimfold fills them from: the walk of brimfold-extract, for any front end.
//
// The resource file is read through a read-only view and never written. Each font data file is
// written whole or not at all (kit::write_output_file: a temporary file renamed over it), never
// through a link on its path below the base folder, and never over the resource file itself.
// What happens to an existing font data file whose bytes differ from the block's is the caller's
// policy (`ExistingOutput`).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/platform/platform.h"

namespace brimfold {

enum class ExistingOutput {
  replace,            // an existing font data file is written over (brimfold-extract)
  keep_if_different,  // one that differs from what would be written is kept and reported
};

struct FontExtractOptions {
  ExistingOutput existing = ExistingOutput::replace;
  // Where the walk's messages (a refused entry, a refused output) go, as text and caption; empty:
  // kit::show_message, as brimfold-extract shows them. A front end that prints lines sets it.
  std::function<void(const std::string& text, const std::string& caption)> show = {};
  // Where a refused entry goes instead, when set: EntryExamination::plain, the entry named with
  // the reason. Where each "PATH - Extracted" line goes instead of standard output, when set.
  std::function<void(const std::string& plain)> refused_entry = {};
  std::function<void(const std::string& path)> extracted = {};
  // Told before each entry how many of how many the walk has handled, for a progress line.
  std::function<void(std::uint32_t done, std::uint32_t total)> walked = {};
};

// What became of one usable entry.
enum class Extracted {
  written,         // the font data file holds the block now ("PATH - Extracted")
  unchanged,       // keep_if_different: it held these very bytes already
  kept,            // keep_if_different: it held other bytes and was kept as it was
  refused,         // a message box said why (a link on its path, the resource file itself, a file
                   // shared with another entry's other block); nothing written
  failed,          // it could not be written (the message box of kit::write_output_file)
  source_changed,  // the resource file changed under the run: the output was dropped, the
                   // walk stops
};

struct FontExtraction {
  enum class Status {
    done,               // the walk ran; see the counts (an output refused or failed: exit 22)
    not_resource_file,  // `failure`: shorter than 4 bytes or without "daeh", exit kBadHeaderOrIndex
    index_out_of_file,  // `failure`, exit kBadHeaderOrIndex
    file_changed,       // `failure`: the resource file changed under the run, exit 22
  };
  Status status = Status::done;
  std::string failure;  // caption "Error"
  std::uint32_t written = 0;
  std::uint32_t unchanged = 0;
  std::vector<std::string> kept;      // the paths of the outputs kept
  std::uint32_t refused_entries = 0;  // entries that failed the checks (their message shown)
  std::uint32_t refused_outputs = 0;  // usable entries whose output was refused
  std::uint32_t failed = 0;           // outputs that could not be written
};

// Walks the index of the resource file `file` at `file_path` through `view` (read_only) and
// writes every usable entry's font data file, creating the folders brimfold creates. Messages
// are shown as the walk meets them; each file written prints "PATH - Extracted". The walk stops
// early only when the resource file changes under it.
FontExtraction extract_font_data_files(const kit::File& file, const kit::FileView& view,
                                       const std::string& file_path,
                                       const FontExtractOptions& options = {});

}  // namespace brimfold
