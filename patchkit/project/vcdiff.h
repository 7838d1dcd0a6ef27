// A VCDIFF delta (RFC 3284) of a file changed in ranges, for the patchers players already have
// (`xdelta3 -d -s ORIGINAL FILE.vcdiff OUT` applies it).
//
// Only the changed bytes are known, never the original ones: every unchanged stretch is a COPY
// from the source, every changed one an ADD (or a RUN where a byte repeats long enough to pay).
// The target is cut into windows of `kWindowSize` bytes, each with a source segment over its own
// stretch of the source, so that neither this encoder nor a decoder holds more than a window.
// The default code table, no secondary compression, no application header. No window carries a
// checksum of its target: the target's unchanged bytes are the source's, which the encoder never
// reads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

namespace kit::vcdiff {

// One changed range of the target: from `position` on, the target holds `bytes`.
struct Change {
  std::uint64_t position = 0;
  std::span<const std::uint8_t> bytes;
};

// Where the delta's bytes go, in order; an error stops the encoder and is returned.
using Sink = std::function<std::error_code(std::span<const std::uint8_t>)>;

// The target bytes each window covers (the last one may be shorter): what encoder and decoder
// hold at most. xdelta3 refuses windows over 16 MiB and decodes windows of 4, 8 and 16 MiB equally
// fast (bench/vcdiff.sh -- --window BYTES).
inline constexpr std::uint32_t kWindowSize = 8u << 20;

// Writes a VCDIFF delta (RFC 3284) that turns the source, a file of `source_size` bytes, into
// the target: the source with every change applied, `target_size` bytes long (at least
// source_size; bytes past the source's end that no change covers are zero). `changes` are sorted
// by position and do not overlap. The source's bytes are never needed: unchanged stretches are
// copied from the source by reference.
// Changes that are out of order, overlap or reach past `target_size`, or a target shorter than
// the source, give std::errc::invalid_argument before anything is written.
std::error_code write_delta(std::uint64_t source_size, std::uint64_t target_size,
                            std::span<const Change> changes, const Sink& out);

// The same with windows of `window_size` bytes (at least 1): the tests cross many window
// boundaries with small files this way.
std::error_code write_delta(std::uint64_t source_size, std::uint64_t target_size,
                            std::span<const Change> changes, const Sink& out,
                            std::uint32_t window_size);

}  // namespace kit::vcdiff
