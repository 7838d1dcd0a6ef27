// The pixel data of a texture record as a picture and back: DXT3 blocks of 4 x 4 pixels, 16
// bytes each (explicit 4-bit alpha, then a colour block of two RGB565 end points and 2-bit
// indices, always read in the four-colour mode), row after row of blocks. A record holds
// width * height bytes; when a side is not a multiple of 4 that is less than the whole blocks,
// and the bytes past the end read as zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace texinsert {

// The picture of `data` as width * height pixels, 4 bytes each (R, G, B, A), row by row. Reads
// nothing past the end of `data`; missing bytes count as zero.
std::vector<std::uint8_t> decode_dxt3(std::span<const std::uint8_t> data, unsigned width,
                                      unsigned height);

// The width * height bytes of DXT3 blocks for the picture `rgba` (width * height pixels, 4 bytes
// each). A picture that is the decoding of some blocks decodes again to the same pixels.
//
// `keep`, when given, is the record's current data: every block whose visible pixels equal the
// decoding of its current bytes keeps those bytes, so only the blocks whose pixels changed get
// new bytes, and an unchanged picture gives back `keep` byte for byte.
std::vector<std::uint8_t> encode_dxt3(const std::uint8_t* rgba, unsigned width, unsigned height,
                                      std::span<const std::uint8_t> keep = {});

}  // namespace texinsert
