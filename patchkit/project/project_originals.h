// The original bytes a project keeps of every range it may change in a file of the application:
// each slot, texture data range and font block, never the whole file. With them, `project apply`
// brings a file from any state it left it in to "original + current translations", and `project
// undo` gives the original back, with nothing kept in the application's folder.
//
// One file per target in the project folder: .patchkit/originals/TARGET.orig (TARGET as the
// project file names it, '\' read as '/'). Layout, integers little-endian:
//   "KITORIG1", u64 the file's original size, 32 bytes its original SHA-256, u64 range count,
//   per range u64 position and u64 size, then the bytes of every range in order, then 32 bytes:
//   the SHA-256 of everything before them.
// Written whole or not at all (a temporary file renamed over it).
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
#include "common/platform/platform.h"
#include "common/platform/sha256.h"
#include "patchkit/project/project_paths.h"

namespace patchkit {

struct Originals {
  std::uint64_t size = 0;  // the file's original size
  kit::Sha256Digest sha256{};
  std::vector<kit::ByteRange> ranges;  // sorted, apart, inside `size`
  std::vector<std::uint64_t> starts;   // where each range's bytes start among the bytes kept
  // The ranges' bytes, one after the other: held here, or read when asked from `store` (the
  // store file as read_originals found it, its bytes from `store_at` on), so that a store of a
  // gigabyte of texture data costs a piece at a time, not its size.
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const kit::File> store;
  std::uint64_t store_at = 0;

  // Fills `starts` from `ranges`.
  void index();

  // Copies the original bytes that fall in [position, position + into.size()) into `into`,
  // where they differ from what it holds (a private image of a file then gets no copy of a page
  // that keeps its bytes); each stretch copied is given to `copied`, when there is one.
  [[nodiscard]] std::error_code overlay(
      std::uint64_t position, std::span<std::uint8_t> into,
      const std::function<void(const kit::ByteRange&)>& copied = {}) const;
  // `overlay` as a filler for the engine: the original bytes of every kept range. Valid while
  // this object lives.
  kit::PieceFiller filler() const;
  // Whether one kept range holds the whole of [position, position + count).
  bool keeps(std::uint64_t position, std::uint64_t count) const;
  // Bytes kept.
  std::uint64_t kept() const { return starts.empty() ? 0 : starts.back() + ranges.back().size; }
};

// Gives the store of a file of `size` bytes and digest `sha256` to `sink`, in pieces of at most
// a MiB: its header, then the bytes of every one of `ranges` (sorted, apart, inside `size`) as
// `read` puts them in the span it is given, in order, then the digest of all before it.
using RangeReader = std::function<std::error_code(std::uint64_t position, std::span<std::uint8_t>)>;
std::error_code put_originals(std::uint64_t size, const kit::Sha256Digest& sha256,
                              const std::vector<kit::ByteRange>& ranges, const RangeReader& read,
                              const ByteSink& sink);

// `originals` kept for the ranges it has and `more` besides (cut to its size), into `out`, held
// in memory: the bytes of `more` taken from `image`, the whole file as it was originally.
[[nodiscard]] std::error_code with_ranges(const Originals& originals,
                                          std::vector<kit::ByteRange> more,
                                          std::span<const std::uint8_t> image, Originals& out);

// Where the bytes `fill` makes of `ranges` differ from what `file` (of `file_size` bytes; zero
// past its end) holds: appended to `out` as ranges in order (runs less than 4 KiB apart joined
// into one, the bytes between as the file has them), the bytes that differ added to `differing`.
// `fill` writes only inside `ranges`: it is asked once per window of kit::kPieceSize, over the
// file's bytes from the first range there to the last, never across a multiple of the size.
[[nodiscard]] std::error_code differing_ranges(const kit::File& file, std::uint64_t file_size,
                                               const std::vector<kit::ByteRange>& ranges,
                                               const kit::PieceFiller& fill,
                                               std::vector<kit::ByteRange>& out,
                                               std::uint64_t& differing);

// The store's path for `target` below the project folder.
std::string originals_path(std::string_view target);

// Opens the store at `path` and checks it whole (its digest read through in pieces), keeping it
// open for the bytes: std::errc::no_such_file_or_directory when there is none,
// Fault::damaged_journal for a file that is not one.
[[nodiscard]] std::error_code read_originals(const std::string& path, Originals& out);
// Writes it whole or not at all, making its folders (below `folder`, never through a link).
[[nodiscard]] std::error_code write_originals(const std::string& folder, std::string_view relative,
                                              const Originals& originals);

// A private image of a target: the file with the original bytes the project keeps put back where
// it differs from them, which planners then write over. Only the pages written hold anything of
// the run's own; every other page is the file's, which the run holds locked, and is let go once
// a pass has left it (read again from the file if it is asked for), so that a pass over a file of
// gigabytes keeps no more than what it wrote.
class WorkingImage {
 public:
  explicit WorkingImage(kit::FileView view) : view_(std::move(view)) {}
  WorkingImage(const WorkingImage&) = delete;
  WorkingImage& operator=(const WorkingImage&) = delete;
  kit::FileView& view() { return view_; }
  // Its pages, let go as a pass leaves them but for those written.
  kit::PassedPages& pages() { return pages_; }

 private:
  kit::FileView view_;
  kit::PassedPages pages_{view_};
};
}  // namespace patchkit
