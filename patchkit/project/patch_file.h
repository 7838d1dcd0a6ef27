// A translation as players get it: one patch file that `patchkit project pack` writes and
// `patchkit install` reads. It holds, per file it changes, the file's path in the application
// folder, its size and SHA-256 before and after, and the new bytes of the ranges that differ
// only, compressed; nothing else of the application's own bytes.
//
// Layout, integers little-endian, "varint" the LEB128 form of an unsigned integer:
//   header   "KITPATCH", u32 format (1), u32 name size, u32 version size, u32 notes size, then
//            the name, the version and the notes, UTF-8
//   data     every target's new bytes, target after target, as they follow one another in its
//            ranges, cut every kPatchChunk bytes into chunks, each compressed on its own as a
//            zlib stream
//   index    one zlib stream of: u32 target count, then per target: u32 path size, the path
//            (UTF-8, '/' between components, relative to the application folder), u64 size (the
//            same before and after: a patch never changes a file's size), 32 bytes SHA-256
//            before, 32 bytes SHA-256 after, varint range count, per range varint gap (from the
//            end of the range before, or from 0) and varint size, varint chunk count, per chunk
//            varint compressed size
//   trailer  u64 where the index starts, u64 its size once inflated, 32 bytes SHA-256 of every
//            byte of the file before them
//
// A patch comes from the internet: `read_patch` checks every byte of it before anything uses
// it, and holds no more than its index (at most kPatchIndexLimit) and a chunk at a time,
// whatever the file says of itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/sha256.h"
#include "patchkit/project/project_paths.h"

namespace patchkit {

inline constexpr std::string_view kPatchMagic = "KITPATCH";
inline constexpr std::uint32_t kPatchFormat = 1;
// Bytes of a target's new bytes per chunk, before compression.
inline constexpr std::uint64_t kPatchChunk = std::uint64_t{1} << 20;
// What a patch may hold, however large it says it is.
inline constexpr std::uint64_t kPatchIndexLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kPatchRangeLimit = std::uint64_t{4} << 20;
inline constexpr std::size_t kPatchNameLimit = 256;
inline constexpr std::size_t kPatchVersionLimit = 64;
inline constexpr std::size_t kPatchNotesLimit = 4096;
inline constexpr std::size_t kPatchPathLimit = 1024;

struct PatchTarget {
  std::string path;  // relative, '/' between components
  std::uint64_t size = 0;
  kit::Sha256Digest before{};
  kit::Sha256Digest after{};
  std::vector<kit::ByteRange> ranges;   // sorted, apart, not empty, inside `size`
  std::vector<std::uint64_t> starts;    // where each range's bytes start among the target's
  std::uint64_t bytes = 0;              // the ranges' bytes in all
  std::uint64_t data_at = 0;            // where its first chunk starts in the patch file
  std::vector<std::uint64_t> chunk_at;  // where each chunk starts, and where the last one ends
};

struct Patch {
  std::string name;
  std::string version;
  std::string notes;
  std::vector<PatchTarget> targets;
  kit::Sha256Digest checksum{};  // the patch file's own
};

// Reads exactly `into.size()` bytes of the patch at `position`.
using PatchRead =
    std::function<std::error_code(std::uint64_t position, std::span<std::uint8_t> into)>;

// Reads and checks a whole patch of `size` bytes: its format, its checksum, every path (relative,
// inside the folder, no "." or "..", no drive, no character Windows refuses, no two naming the
// same file on either system), every range and every chunk (each inflated once). Empty when it
// is sound; otherwise what is wrong with it, for people.
std::string read_patch(std::uint64_t size, const PatchRead& read, Patch& out);

// What is wrong with a patch's name, version or notes (too long, not UTF-8, a control character
// but a line feed or tab in the notes), or nothing.
std::string patch_header_problem(std::string_view name, std::string_view version,
                                 std::string_view notes);

// Whether `path` may name a target of a patch (see read_patch).
bool patch_path_ok(std::string_view path);

// Two target paths that name the same file where names are compared as Windows compares them.
bool same_patch_path(std::string_view a, std::string_view b);

// The new bytes of `target`, read from the patch as they are asked for, a chunk inflated at a
// time: a filler for the engine, which leaves every byte outside the target's ranges as it comes.
// A chunk that does not inflate to its size (the patch changed since it was read) fails it.
kit::PieceFiller patch_filler(const PatchTarget& target, PatchRead read);

// Writes a patch to `sink`, a target at a time, each one's ranges in order.
class PatchWriter {
 public:
  explicit PatchWriter(ByteSink sink);
  std::error_code start(std::string_view name, std::string_view version, std::string_view notes);
  void begin_target(std::string_view path, std::uint64_t size, const kit::Sha256Digest& before);
  // The next range's new bytes: after every range given before, and apart from it.
  std::error_code add(std::uint64_t position, std::span<const std::uint8_t> bytes);
  std::error_code end_target(const kit::Sha256Digest& after);
  std::error_code finish();
  // Bytes written so far.
  std::uint64_t written() const { return written_; }

 private:
  std::error_code emit(std::string_view bytes);
  std::error_code flush_chunk();

  ByteSink sink_;
  kit::Sha256 hash_;
  std::uint64_t written_ = 0;
  std::string chunk_;   // the current target's bytes not yet compressed
  std::string target_;  // the current target's index entry up to its digest after
  std::string ranges_;  // its ranges
  std::string chunks_;  // its chunks' compressed sizes
  std::uint64_t range_count_ = 0;
  std::uint64_t chunk_count_ = 0;
  std::uint64_t range_end_ = 0;
  std::string index_;  // every target's index entry, finished
  std::uint32_t targets_ = 0;
};

}  // namespace patchkit
