// What project init and project update share: reading the application's files as a project
// sees them (the slots of a strings target, the textures of a data file) and writing the
// project's files below its folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/sha256.h"
#include "patchkit/project/project_file.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "patchkit/project/project_pictures.h"
#include "sorvane/slot_scan.h"

namespace patchkit {

// A file to write once everything has been checked.
struct PendingOutput {
  std::string relative;  // in the project folder
  OutputBytes bytes;
  bool replace = false;  // written over an existing file (the project's own records)
  // The bytes of the application its making reads (a texture's pixel data), for a progress line
  // that measures the work, not the files.
  std::uint64_t work = 0;
};

// The application folder as the project file records it: relative to the project folder where
// both can be reached that way, absolute otherwise.
std::string recorded_application(const std::string& folder, const std::string& application);

std::string forward_slashes(std::string path);

// Reads the target once: its size, its SHA-256 and the slots of the translator's scan (`scan`:
// its scripts, its shortest slot).
[[nodiscard]] std::error_code scan_target(const std::string& path,
                                          const sorvane::SlotScanOptions& scan, std::uint64_t& size,
                                          kit::Sha256Digest& digest,
                                          std::vector<sorvane::ScannedSlot>& slots);

// Each slot followed by two or more U+0000 units takes all of them but one, the text's end, as
// room (project init --zero-room).
void take_zero_room(std::vector<sorvane::ScannedSlot>& slots);

// The first table of a target: UTF-8 with the mark, CR LF lines. Slots beyond the reach of a
// table's 32-bit offsets are left out and counted in `beyond`.
std::string table_text(const std::vector<sorvane::ScannedSlot>& slots, std::size_t& beyond);

// The files of one texture record in the project folder, as `extract textures --png` writes
// them: its DDS file (a DXT3 header, the record's pixel data, zeros up to the image's size) and
// its PNG picture beside it.
struct TextureOutput {
  PendingOutput dds;
  PendingOutput png;
  kit::ByteRange range;  // the record's data range in its file
};

// The files of every texture record of the data file `path`, by DDS path below the project
// folder (`base`: the base name there). The DDS paths of records whose data lies past the end
// go to `out_of_file`. Each output's bytes are made from the file when it is written, which must
// then still be the file walked (else Fault::file_changed), and their SHA-256 go into `sums` by
// the output's path as they are made.
[[nodiscard]] std::error_code texture_outputs(const std::string& path, const std::string& base,
                                              std::vector<TextureOutput>& textures,
                                              std::vector<std::string>& out_of_file,
                                              const std::shared_ptr<TextureSums>& sums);

// The list of the texture files' SHA-256 (kTextureSumsPath), made from `sums` when it is
// written: after the texture files, which fill it.
PendingOutput texture_sums_output(const std::shared_ptr<TextureSums>& sums);

// Writes `output` below `folder`, making its folders; never through a link. An existing file
// with other bytes is kept (its path added to `kept`) unless the output replaces it. `created`
// tells whether the file is this run's: only those go when a later step fails.
//
// With `batch`, where the system flushes files at one go (kit::kSyncsFileSystems), the file is
// left complete beside its name and added to `batch`, which puts it in place later; `created`
// then tells whether it will be this run's.
[[nodiscard]] std::error_code write_output(const std::string& folder, const PendingOutput& output,
                                           std::vector<std::string>& kept, bool& created,
                                           OutputBatch* batch = nullptr);

// The store of the original bytes the project keeps of `record`'s file (below `application`)
// from the start: those of `ranges`, read from the file when the store is written, which must
// then be the version recorded (its size; else Fault::file_changed).
OutputBytes kept_originals(const std::string& application, const TargetRecord& record,
                           const std::vector<kit::ByteRange>& ranges);

}  // namespace patchkit
