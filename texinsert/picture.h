// Pictures as PNG bytes, for the files a person edits in place of the records' pixel data. Only
// bytes in memory: the callers read and write the files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace texinsert {

// The PNG file of the picture `rgba` (width * height pixels, 4 bytes each: R, G, B, A), with
// its alpha channel; empty when it cannot be made (a side of 0, or a picture too large).
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, unsigned width, unsigned height);

// The pixels of the PNG file `png` as 4 bytes each (R, G, B, A, 8 bits; grey, palette and
// 16-bit files are converted), with its width and height. An unreadable file gives an empty
// vector and the reason in `why`.
std::vector<std::uint8_t> decode_png(std::span<const std::uint8_t> png, unsigned& width,
                                     unsigned& height, std::string& why);

}  // namespace texinsert
