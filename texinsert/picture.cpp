#include "texinsert/picture.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

// PNG only, from memory only; pictures larger than the largest texture side twice over are
// refused before anything is allocated for them.
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS (1 << 14)
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace texinsert {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void append(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<std::uint8_t> encode_png(const std::uint8_t* rgba, unsigned width, unsigned height) {
  std::vector<std::uint8_t> png;
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX / width / 4) return png;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  if (stbi_write_png_to_func(append, &png, w, h, 4, rgba, w * 4) == 0) png.clear();
  return png;
}

std::vector<std::uint8_t> decode_png(std::span<const std::uint8_t> png, unsigned& width,
                                     unsigned& height, std::string& why) {
  width = height = 0;
  if (png.size() < sizeof kPngSignature ||
      std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
    why = "not a PNG file";
    return {};
  }
  if (png.size() > INT_MAX) {
    why = "file too large";
    return {};
  }
  int w = 0, h = 0, channels = 0;
  const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4),
      stbi_image_free);
  if (pixels == nullptr) {
    const char* reason = stbi_failure_reason();
    why = std::string("unreadable PNG file: ") + (reason != nullptr ? reason : "unknown error");
    return {};
  }
  std::vector<std::uint8_t> rgba(pixels.get(), pixels.get() + std::size_t(w) * std::size_t(h) * 4);
  width = static_cast<unsigned>(w);
  height = static_cast<unsigned>(h);
  why.clear();
  return rgba;
}

}  // namespace texinsert
