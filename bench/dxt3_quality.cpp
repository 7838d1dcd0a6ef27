// How close the DXT3 encoder comes to the pictures people make, and how fast. Each generated
// picture goes through encode_dxt3 and decode_dxt3; the program prints the colour PSNR (target
// at least 33 dB) and the largest alpha error (target at most 17, one 4-bit step) for each, and
// the encoder's speed. Where the bench is built with libsquish (Debian's libsquish-dev; never a
// dependency of the programs), its cluster fit encodes the same pictures beside it, decoded by
// the same decoder: the encoder's target is within 0.3 dB of it and at least 10 times faster.
// Then the PNG deflate levels: the size and speed of each picture's PNG file at levels 1, 3, 6
// and 9. It ends with how random records fare on the way back: decoded and encoded again, the
// pixels must be the same; the bytes need not be.
//
//   dxt3_quality [SIDE]   (pictures SIDE x SIDE, 512 unless told)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "texinsert/dxt3.h"
#include "texinsert/picture.h"

#ifdef KIT_HAVE_SQUISH
#include <squish.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using Painter = std::function<void(unsigned x, unsigned y, std::uint8_t* rgba)>;

constexpr double kPsnrTarget = 33.0;
constexpr int kAlphaTarget = 17;
constexpr double kSquishMargin = 0.3;    // dB below libsquish's cluster fit, at most
constexpr double kSquishSpeedup = 10.0;  // times libsquish's speed, at least

std::uint8_t clamp8(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

Bytes paint(unsigned side, const Painter& painter) {
  Bytes rgba(std::size_t{side} * side * 4);
  for (unsigned y = 0; y < side; ++y)
    for (unsigned x = 0; x < side; ++x) painter(x, y, &rgba[(std::size_t{y} * side + x) * 4]);
  return rgba;
}

// Dark strokes, one to three pixels wide, like lettering on a flat background.
Bytes strokes(unsigned side) {
  Bytes rgba = paint(side, [](unsigned, unsigned, std::uint8_t* p) {
    p[0] = 236, p[1] = 228, p[2] = 200, p[3] = 255;
  });
  std::mt19937 gen(3);
  for (int n = 0; n < static_cast<int>(side) * 2; ++n) {
    const unsigned x0 = gen() % side, y0 = gen() % side, len = 4 + gen() % 12, wide = 1 + gen() % 3;
    const bool across = gen() & 1;
    for (unsigned i = 0; i < len; ++i)
      for (unsigned w = 0; w < wide; ++w) {
        const unsigned x = across ? x0 + i : x0 + w, y = across ? y0 + w : y0 + i;
        if (x >= side || y >= side) continue;
        std::uint8_t* p = &rgba[(std::size_t{y} * side + x) * 4];
        p[0] = 30, p[1] = 24, p[2] = 60;
      }
  }
  return rgba;
}

struct Figures {
  double psnr;
  int alpha_error;
  double mpixels_per_second;
};

using Encoder = std::function<Bytes(const Bytes& rgba, unsigned side)>;

Figures measure(const Bytes& rgba, unsigned side, const Encoder& encode) {
  // The fastest of a few runs: the machine is shared.
  // Processor time, the least of a few runs: the machine is shared.
  double seconds = INFINITY;
  Bytes data;
  for (int run = 0; run < 3; ++run) {
    const std::clock_t start = std::clock();
    data = encode(rgba, side);
    seconds = std::min(seconds, double(std::clock() - start) / CLOCKS_PER_SEC);
  }
  const Bytes back = texinsert::decode_dxt3(data, side, side);
  double squares = 0;
  int alpha_error = 0;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const int d = rgba[i] - back[i];
    if (i % 4 == 3)
      alpha_error = std::max(alpha_error, std::abs(d));
    else
      squares += d * d;
  }
  const double mse = squares / (rgba.size() / 4 * 3);
  const double psnr = mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
  return {psnr, alpha_error, double(side) * side / seconds / 1e6};
}

Bytes ours(const Bytes& rgba, unsigned side) {
  return texinsert::encode_dxt3(rgba.data(), side, side);
}

#ifdef KIT_HAVE_SQUISH
// Block by block on this thread (CompressImage may spread over threads, whose waiting would
// count as its processor time).
Bytes squish_cluster_fit(const Bytes& rgba, unsigned side) {
  const int flags = squish::kDxt3 | squish::kColourClusterFit;
  Bytes data(std::size_t{side / 4} * (side / 4) * 16);
  std::uint8_t block[16 * 4];
  for (unsigned by = 0; by < side / 4; ++by)
    for (unsigned bx = 0; bx < side / 4; ++bx) {
      for (unsigned y = 0; y < 4; ++y)
        std::copy_n(&rgba[((std::size_t{by} * 4 + y) * side + bx * 4) * 4], 16, &block[y * 16]);
      squish::Compress(block, &data[(std::size_t{by} * (side / 4) + bx) * 16], flags);
    }
  return data;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const unsigned side = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 512;
  if (side < 4 || side > 8192) {
    std::fprintf(stderr, "usage: dxt3_quality [SIDE from 4 to 8192]\n");
    return 2;
  }
  std::mt19937 gen(1);
  std::normal_distribution<double> grain(0, 6);
  const double s = side;
  const struct {
    const char* name;
    Bytes rgba;
    bool target;  // white noise is no picture: shown for scale only
  } pictures[] = {
      {"gradient",
       paint(side,
             [&](unsigned x, unsigned y, std::uint8_t* p) {
               p[0] = clamp8(255 * x / s), p[1] = clamp8(255 * y / s),
               p[2] = clamp8(255 - 127 * (x + y) / s);
               p[3] = 255;
             }),
       true},
      {"radial gradient with alpha",
       paint(side,
             [&](unsigned x, unsigned y, std::uint8_t* p) {
               const double r = std::hypot(x - s / 2, y - s / 2) / (s / 2);
               p[0] = clamp8(200 * r + 40), p[1] = clamp8(120 + 100 * std::sin(r * 6)),
               p[2] = clamp8(90);
               p[3] = clamp8(255 * (1 - r));
             }),
       true},
      {"strokes on a flat background", strokes(side), true},
      {"grain over a gradient, random alpha",
       paint(side,
             [&](unsigned x, unsigned y, std::uint8_t* p) {
               p[0] = clamp8(60 + 140 * x / s + grain(gen)), p[1] = clamp8(100 + grain(gen));
               p[2] = clamp8(200 - 120 * y / s + grain(gen)),
               p[3] = static_cast<std::uint8_t>(gen());
             }),
       true},
      {"plasma",
       paint(side,
             [&](unsigned x, unsigned y, std::uint8_t* p) {
               const double u = x / s * 12, v = y / s * 12;
               const double w = std::sin(u) + std::sin(v * 1.3 + u * 0.4) +
                                std::sin(std::hypot(u - 6, v - 6) * 1.7);
               p[0] = clamp8(128 + 110 * std::sin(w * 1.9)),
               p[1] = clamp8(128 + 110 * std::sin(w * 1.9 + 2.1)),
               p[2] = clamp8(128 + 110 * std::sin(w * 1.9 + 4.2));
               p[3] = 255;
             }),
       true},
      {"white noise (no target)",
       paint(side,
             [&](unsigned, unsigned, std::uint8_t* p) {
               for (int ch = 0; ch < 4; ++ch) p[ch] = static_cast<std::uint8_t>(gen());
             }),
       false},
  };

  bool met = true;
  std::printf(
      "%u x %u pictures: colour PSNR (target >= %.0f dB), largest alpha error (target <= %d)\n",
      side, side, kPsnrTarget, kAlphaTarget);
#ifdef KIT_HAVE_SQUISH
  double our_seconds = 0, squish_seconds = 0;  // per Mpixel, summed over the pictures
  std::printf("  %-38s %25s  %25s  %s\n", "", "this encoder", "libsquish cluster fit",
              "difference, speed");
#endif
  for (const auto& p : pictures) {
    const Figures f = measure(p.rgba, side, ours);
    bool ok = !p.target || (f.psnr >= kPsnrTarget && f.alpha_error <= kAlphaTarget);
    std::printf("  %-38s %6.2f dB  alpha %2d  %6.2f Mpixel/s", p.name, f.psnr, f.alpha_error,
                f.mpixels_per_second);
#ifdef KIT_HAVE_SQUISH
    const Figures q = measure(p.rgba, side, squish_cluster_fit);
    const double behind = q.psnr - f.psnr;
    const bool close = !p.target || behind <= kSquishMargin;
    std::printf("  %6.2f dB  %6.2f Mpixel/s  %+5.2f dB, %5.1f times%s", q.psnr,
                q.mpixels_per_second, -behind, f.mpixels_per_second / q.mpixels_per_second,
                close ? "" : " (more than 0.3 dB below libsquish)");
    ok = ok && close;
    if (p.target) {
      our_seconds += 1 / f.mpixels_per_second;
      squish_seconds += 1 / q.mpixels_per_second;
    }
#endif
    met = met && ok;
    std::printf("%s\n", ok ? "" : "  BELOW TARGET");
  }
#ifdef KIT_HAVE_SQUISH
  // Speed over all the pictures with targets together: a picture of a few flat colours is quick
  // for both and says little alone.
  const double faster = squish_seconds / our_seconds;
  std::printf("  speed over the pictures with targets: %.1f times libsquish's (target >= %.0f)%s\n",
              faster, kSquishSpeedup, faster >= kSquishSpeedup ? "" : "  BELOW TARGET");
  met = met && faster >= kSquishSpeedup;
#else
  std::printf("  (built without libsquish: no comparison with its cluster fit)\n");
#endif

  // The PNG deflate level: size and speed of each picture's PNG file (decoded from DXT3, as the
  // extractor writes it).
  std::printf("PNG files of the decoded pictures by deflate level: size (KiB), Mpixel/s\n");
  std::printf("  %-38s", "");
  for (const int level : {1, 3, 6, 9})
    std::printf("  %17s", ("level " + std::to_string(level)).c_str());
  std::printf("\n");
  for (const auto& p : pictures) {
    const Bytes picture = texinsert::decode_dxt3(ours(p.rgba, side), side, side);
    std::printf("  %-38s", p.name);
    for (const int level : {1, 3, 6, 9}) {
      const auto start = std::chrono::steady_clock::now();
      const Bytes png = texinsert::encode_png(picture.data(), side, side, level);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("  %7zu  %7.1f", png.size() / 1024, double(side) * side / seconds / 1e6);
    }
    std::printf("\n");
  }

  // Flat pictures of every level in each channel: the largest error.
  int flat_error = 0;
  for (int v = 0; v < 256; ++v)
    for (int ch = 0; ch < 3; ++ch) {
      Bytes rgba(16 * 4, 0);
      for (int i = 0; i < 16; ++i)
        rgba[i * 4 + ch] = static_cast<std::uint8_t>(v), rgba[i * 4 + 3] = 255;
      const Bytes back = texinsert::decode_dxt3(texinsert::encode_dxt3(rgba.data(), 4, 4), 4, 4);
      for (int i = 0; i < 64; ++i) flat_error = std::max(flat_error, std::abs(rgba[i] - back[i]));
    }
  std::printf("  flat colours, every level of each channel: largest error %d\n", flat_error);

  // Random records: decoded, encoded again, decoded.
  std::size_t same_pixels = 0, same_bytes = 0;
  const std::size_t blocks = 100000;
  Bytes record(blocks * 16);
  for (auto& b : record) b = static_cast<std::uint8_t>(gen());
  const unsigned width = 4 * 100, height = 4 * (blocks / 100);
  const Bytes picture = texinsert::decode_dxt3(record, width, height);
  const Bytes again = texinsert::encode_dxt3(picture.data(), width, height);
  const Bytes picture_again = texinsert::decode_dxt3(again, width, height);
  for (std::size_t n = 0; n < blocks; ++n) {
    same_bytes += std::equal(&record[n * 16], &record[n * 16] + 16, &again[n * 16]);
    const unsigned bx = n % 100, by = n / 100;
    bool same = true;
    for (unsigned y = 0; y < 4; ++y) {
      const std::size_t at = ((std::size_t{by} * 4 + y) * width + bx * 4) * 4;
      same = same && std::equal(&picture[at], &picture[at] + 16, &picture_again[at]);
    }
    same_pixels += same;
  }
  std::printf(
      "  %zu random blocks decoded and encoded again: %zu with the same pixels, %zu with the same "
      "bytes\n",
      blocks, same_pixels, same_bytes);
  met = met && same_pixels == blocks;
  std::printf(met ? "All targets met.\n" : "Some targets missed.\n");
  return met ? 0 : 1;
}
