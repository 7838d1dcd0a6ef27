// How a journal stores the original bytes of a record: in frames, the record's range cut at every
// multiple of 4 KiB of the file. Each frame begins with a byte that says how it is stored:
//   raw    (0): the frame's bytes as they are.
//   pairs  (1): for a frame at an even position with an even size whose every second byte (the
//               byte at each odd position) is zero or one value V: V, then one bit per pair
//               (set: that byte is V; clear: zero), eight pairs to a byte, the first pair in the
//               lowest bit, then the first byte of every pair. UTF-16 text of one script (and
//               its padding) takes a little more than half its size this way.
// A frame is stored as pairs only where that is shorter. What a frame takes follows from its
// position, its size and its first byte, so a reader finds every frame by walking the record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {

constexpr std::uint64_t kFrameSize = 4096;

enum class FrameKind : std::uint8_t { raw = 0, pairs = 1 };

// Where the frame that begins at `position` ends, within a range that ends at `end`.
constexpr std::uint64_t frame_end(std::uint64_t position, std::uint64_t end) {
  const std::uint64_t boundary = (position / kFrameSize + 1) * kFrameSize;
  return boundary < end ? boundary : end;
}

// The most a frame of `size` bytes can take when stored.
constexpr std::size_t frame_bound(std::size_t size) {
  return size + 1;
}

// Stores the frame of `size` bytes (at most kFrameSize, within one multiple of it) at `position`
// into `out`, which has room for frame_bound(size) bytes; returns the bytes it took.
std::size_t pack_frame(std::uint64_t position, const std::uint8_t* bytes, std::size_t size,
                       std::uint8_t* out);
// The same with the byte-at-a-time loop alone, whatever the processor offers, for the tests.
std::size_t pack_frame_portable(std::uint64_t position, const std::uint8_t* bytes, std::size_t size,
                                std::uint8_t* out);

// The bytes a frame of `size` bytes at `position` takes stored, from its first byte; 0 when that
// byte names no way such a frame can be stored (a damaged journal).
std::size_t stored_frame_size(std::uint64_t position, std::size_t size, std::uint8_t kind);

// Gives back the frame's `size` bytes from what it took stored (stored_frame_size bytes, checked
// by the caller).
void unpack_frame(const std::uint8_t* stored, std::size_t size, std::uint8_t* out);

}  // namespace kit
