#include "texinsert/dxt3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wcast-align"
#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>
#pragma GCC diagnostic pop

namespace texinsert {
namespace {

constexpr std::size_t kBlockBytes = 16;

using Block = std::array<std::uint8_t, kBlockBytes>;
using Pixels = std::array<std::array<std::uint8_t, 4>, 16>;  // 4 x 4, row by row, RGBA
using Palette = std::array<std::array<int, 3>, 4>;

int expand5(int c) {
  return (c << 3) | (c >> 2);
}
int expand6(int c) {
  return (c << 2) | (c >> 4);
}

// Colour `index` between the 8-bit end points e0 and e1: the end points themselves, or the
// point one third of the way from one to the other, rounded.
int interpolate(int e0, int e1, int index) {
  switch (index) {
    case 0:
      return e0;
    case 1:
      return e1;
    case 2:
      return (2 * e0 + e1 + 1) / 3;
    default:
      return (e0 + 2 * e1 + 1) / 3;
  }
}

Palette palette_of(std::uint16_t c0, std::uint16_t c1) {
  const std::array<int, 3> e0{expand5(c0 >> 11), expand6((c0 >> 5) & 63), expand5(c0 & 31)};
  const std::array<int, 3> e1{expand5(c1 >> 11), expand6((c1 >> 5) & 63), expand5(c1 & 31)};
  Palette p;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t ch = 0; ch < 3; ++ch)
      p[i][ch] = interpolate(e0[ch], e1[ch], static_cast<int>(i));
  return p;
}

std::uint16_t u16_at(const Block& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(const Block& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

void put_colour(Block& b, std::uint16_t c0, std::uint16_t c1, std::uint32_t indices) {
  b[8] = static_cast<std::uint8_t>(c0);
  b[9] = static_cast<std::uint8_t>(c0 >> 8);
  b[10] = static_cast<std::uint8_t>(c1);
  b[11] = static_cast<std::uint8_t>(c1 >> 8);
  for (std::size_t i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(indices >> (8 * i));
}

// Block `n` of `data`, the bytes past its end as zero.
Block block_at(std::span<const std::uint8_t> data, std::size_t n) {
  Block b{};
  const std::size_t at = n * kBlockBytes;
  if (at < data.size())
    std::memcpy(b.data(), data.data() + at, std::min(kBlockBytes, data.size() - at));
  return b;
}

Pixels decode_block(const Block& b) {
  Pixels px;
  const Palette p = palette_of(u16_at(b, 8), u16_at(b, 10));
  const std::uint32_t indices = u32_at(b, 12);
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t k = (indices >> (2 * i)) & 3U;
    for (std::size_t ch = 0; ch < 3; ++ch) px[i][ch] = static_cast<std::uint8_t>(p[k][ch]);
    px[i][3] = static_cast<std::uint8_t>(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
  }
  return px;
}

// The block as a record cut after `stored` of its bytes holds it.
Block cut(Block b, std::size_t stored) {
  for (std::size_t i = stored; i < kBlockBytes; ++i) b[i] = 0;
  return b;
}

bool same_visible(const Pixels& a, const Pixels& b, std::uint16_t visible) {
  for (std::size_t i = 0; i < 16; ++i)
    if ((visible >> i & 1) && a[i] != b[i]) return false;
  return true;
}

// The block of pixels at block column bx, row by of the picture; pixels past the picture's
// right or bottom edge repeat the edge pixel. `visible` gets a bit for each pixel inside.
Pixels gather(const std::uint8_t* rgba, unsigned width, unsigned height, unsigned bx, unsigned by,
              std::uint16_t& visible) {
  Pixels px;
  visible = 0;
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) {
      const unsigned sx = std::min(bx * 4 + x, width - 1);
      const unsigned sy = std::min(by * 4 + y, height - 1);
      const unsigned i = y * 4 + x;
      std::memcpy(px[i].data(), rgba + (std::size_t{sy} * width + sx) * 4, 4);
      if (bx * 4 + x < width && by * 4 + y < height) visible |= static_cast<std::uint16_t>(1 << i);
    }
  return px;
}

void encode_alpha(const Pixels& px, Block& b) {
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t pair = i * 2;
    const int lo = (px[pair][3] * 15 + 127) / 255;
    const int hi = (px[pair + 1][3] * 15 + 127) / 255;
    b[i] = static_cast<std::uint8_t>(lo | (hi << 4));
  }
}

std::uint16_t pack565(int r, int g, int b) {
  return static_cast<std::uint16_t>(r << 11 | g << 5 | b);
}

// For every 8-bit value, the end points (5 or 6 bits) whose one-third point comes nearest to it;
// among equals, one pair of equal end points (the value itself), then the closest pair.
struct NearestPair {
  std::array<std::array<std::uint8_t, 2>, 256> five;
  std::array<std::array<std::uint8_t, 2>, 256> six;
};

NearestPair make_nearest_pairs() {
  NearestPair t{};
  for (int bits : {5, 6}) {
    const int n = 1 << bits;
    auto& table = bits == 5 ? t.five : t.six;
    for (int v = 0; v < 256; ++v) {
      int best = 1 << 30;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
          const int ea = bits == 5 ? expand5(a) : expand6(a);
          const int eb = bits == 5 ? expand5(b) : expand6(b);
          const int score = std::abs(interpolate(ea, eb, 2) - v) * 4096 + std::abs(a - b);
          if (score < best) {
            best = score;
            table[static_cast<std::size_t>(v)] = {static_cast<std::uint8_t>(a),
                                                  static_cast<std::uint8_t>(b)};
          }
        }
    }
  }
  return t;
}

// Indices of the pixels in the palette, each the first entry that holds its colour exactly.
bool exact_indices(const Palette& p, const Pixels& px, std::uint32_t& indices) {
  indices = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    std::size_t k = 0;
    while (k < 4 && !(p[k][0] == px[i][0] && p[k][1] == px[i][1] && p[k][2] == px[i][2])) ++k;
    if (k == 4) return false;
    indices |= std::uint32_t(k) << (2 * i);
  }
  return true;
}

// The colour channels of a block's pixels, one array of 16 values each, so that the loops over
// the pixels run over whole arrays: as integers for sums, and as floats for distances (floats
// hold these 8-bit values, their differences and every sum of their squares for a block exactly,
// so the results never depend on how the arithmetic is ordered or contracted).
struct Channels {
  std::array<std::array<int, 16>, 3> n;
  std::array<std::array<float, 16>, 3> f;
};

Channels channels_of(const Pixels& px) {
  Channels c;
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t i = 0; i < 16; ++i) {
      c.n[ch][i] = px[i][ch];
      c.f[ch][i] = px[i][ch];
    }
  return c;
}

// The error of a fit that has entries but no end points yet: more than any block can have.
constexpr int kNoEndPoints = 1 << 30;

// End points, the palette entry of each pixel (also as the 2-bit indices of a block) and the
// squared error they leave.
struct Fit {
  std::uint16_t c0 = 0, c1 = 0;
  std::array<int, 16> entry{};
  std::uint32_t indices = 0;
  int error = 0;
};

std::uint32_t indices_of(const std::array<int, 16>& entry) {
  std::uint32_t indices = 0;
  for (std::size_t i = 0; i < 16; ++i) indices |= static_cast<std::uint32_t>(entry[i]) << (2 * i);
  return indices;
}

// End points c0 and c1 with each pixel on its nearest palette entry (the first of equals).
Fit fit_of(std::uint16_t c0, std::uint16_t c1, const Channels& c) {
  const Palette p = palette_of(c0, c1);
  Fit fit{c0, c1};
  std::array<float, 16> best;
  for (int k = 0; k < 4; ++k) {
    const auto& entry = p[static_cast<std::size_t>(k)];
    const float r = static_cast<float>(entry[0]), g = static_cast<float>(entry[1]),
                b = static_cast<float>(entry[2]);
    for (std::size_t i = 0; i < 16; ++i) {
      const float dr = c.f[0][i] - r, dg = c.f[1][i] - g, db = c.f[2][i] - b;
      const float error = dr * dr + dg * dg + db * db;
      const bool better = k == 0 || error < best[i];
      best[i] = better ? error : best[i];
      fit.entry[i] = better ? k : fit.entry[i];
    }
  }
  for (std::size_t i = 0; i < 16; ++i) fit.error += static_cast<int>(best[i]);
  fit.indices = indices_of(fit.entry);
  return fit;
}

constexpr int kThirds0[4] = {3, 0, 2, 1};  // thirds of e0 in each palette entry
constexpr int kBits[3] = {5, 6, 5};
constexpr int kShift[3] = {11, 5, 0};

// The pixels by the palette entry they take: how many, and each channel's sum of their values,
// which give an end point pair's error in four steps. With the counts comes the matrix of the
// least-squares problem, the same for every channel: in thirds, a = sum of w0 * w0, b = sum of
// w0 * w1, c = sum of w1 * w1 over the pixels, for weights w0 + w1 = 3 of the end points.
struct EntrySums {
  std::array<int, 4> count{};
  std::array<std::array<int, 4>, 3> sum{};
  int a = 0, b = 0, c = 0, det = 0;
};

// Four lanes of 32-bit integers (the compiler's vector extension: SSE2 on x86-64), for the loops
// that its vectoriser leaves alone at some optimisation levels.
using Int4 = int __attribute__((vector_size(16)));

int total(Int4 x) {
  return x[0] + x[1] + x[2] + x[3];
}

EntrySums entry_sums(const Channels& c, const std::array<int, 16>& entry) {
  std::array<Int4, 4> entries;
  std::array<std::array<Int4, 4>, 3> values;
  std::memcpy(entries.data(), entry.data(), sizeof entries);
  std::memcpy(values.data(), c.n.data(), sizeof values);
  EntrySums s;
  for (std::size_t k = 0; k < 4; ++k) {
    const int key = static_cast<int>(k);
    Int4 count{}, r{}, g{}, b{};
    for (std::size_t q = 0; q < 4; ++q) {
      const Int4 on = entries[q] == Int4{key, key, key, key};  // all bits or none
      count -= on;
      r += values[0][q] & on, g += values[1][q] & on, b += values[2][q] & on;
    }
    s.count[k] = total(count);
    s.sum[0][k] = total(r), s.sum[1][k] = total(g), s.sum[2][k] = total(b);
    const int w0 = kThirds0[k], w1 = 3 - w0;
    s.a += s.count[k] * w0 * w0, s.b += s.count[k] * w0 * w1, s.c += s.count[k] * w1 * w1;
  }
  s.det = s.a * s.c - s.b * s.b;
  return s;
}

// The stored value (0..max) nearest to the 8-bit value num / den, clamped to 0..255. For the
// least squares of a block, 0 < den <= 16 * 9 * 16 * 9 and |num| < 2^23, so that every step stays
// below 2^31.
int quantize(int num, int den, int max) {
  if (num <= 0) return 0;
  if (num >= 255 * den) return max;
  return (2 * num * max + 255 * den) / (2 * 255 * den);
}

// The stored pair (0..max) nearest to channel `ch`'s least-squares end points.
std::array<int, 2> least_squares_pair(const EntrySums& s, std::size_t ch, int max) {
  int d0 = 0, d1 = 0;
  for (std::size_t k = 0; k < 4; ++k)
    d0 += kThirds0[k] * s.sum[ch][k], d1 += (3 - kThirds0[k]) * s.sum[ch][k];
  // Every pixel on one entry: both end points at the pixels' mean.
  if (s.det == 0) {
    const int mean = quantize(d0 + d1, 3 * 16, max);
    return {mean, mean};
  }
  // e0 = 3 (c d0 - b d1) / det, e1 = 3 (a d1 - b d0) / det (det > 0).
  return {quantize(3 * (s.c * d0 - s.b * d1), s.det, max),
          quantize(3 * (s.a * d1 - s.b * d0), s.det, max)};
}

// Channel `ch`'s best stored pair for the pixels' entries: its pair now, or the least-squares
// pair or one of its neighbours, as this decoder rounds them. The candidates side by side: the
// pair now first (it wins ties), the nine neighbours after it row by row, and the pair now again
// to fill the lanes. Each one's error, less the squares of the pixels' values (the same for every
// pair), is an integer below 2^24 that floats hold exactly.
std::array<int, 2> refine_channel(const EntrySums& s, const Fit& fit, std::size_t ch) {
  constexpr std::size_t kLanes = 12;
  const int bits = kBits[ch], max = (1 << bits) - 1;
  const int old0 = (fit.c0 >> kShift[ch]) & max, old1 = (fit.c1 >> kShift[ch]) & max;
  const auto [q0, q1] = least_squares_pair(s, ch, max);
  std::array<int, kLanes> v0, v1, x0, x1;
  v0.fill(old0), v1.fill(old1);
  for (std::size_t j = 0; j < 9; ++j) {
    v0[j + 1] = q0 + static_cast<int>(j / 3) - 1;
    v1[j + 1] = q1 + static_cast<int>(j % 3) - 1;
  }
  // The 8-bit end points (of the nearest stored values where a neighbour is out of range).
  const auto expand = [&](int v) {
    const int c = std::clamp(v, 0, max);
    return c << (8 - bits) | c >> (2 * bits - 8);
  };
  for (std::size_t j = 0; j < kLanes; ++j) x0[j] = expand(v0[j]), x1[j] = expand(v1[j]);
  std::array<float, 4> count, twice_sum;
  for (std::size_t k = 0; k < 4; ++k) {
    count[k] = static_cast<float>(s.count[k]);
    twice_sum[k] = static_cast<float>(2 * s.sum[ch][k]);
  }
  std::array<float, kLanes> error;
  for (std::size_t j = 0; j < kLanes; ++j) {
    // The one-third points rounded as the decoder does: the float quotient of an integer below
    // 768 by 3 truncates to the integer quotient.
    const float e0 = static_cast<float>(x0[j]), e1 = static_cast<float>(x1[j]);
    const float e2 =
        static_cast<float>(static_cast<int>(static_cast<float>(2 * x0[j] + x1[j] + 1) / 3));
    const float e3 =
        static_cast<float>(static_cast<int>(static_cast<float>(x0[j] + 2 * x1[j] + 1) / 3));
    error[j] = (count[0] * e0 - twice_sum[0]) * e0 + (count[1] * e1 - twice_sum[1]) * e1 +
               (count[2] * e2 - twice_sum[2]) * e2 + (count[3] * e3 - twice_sum[3]) * e3;
  }
  std::size_t best = 0;
  for (std::size_t j = 1; j < kLanes; ++j)
    if (error[j] < error[best] && v0[j] >= 0 && v0[j] <= max && v1[j] >= 0 && v1[j] <= max)
      best = j;
  return {v0[best], v1[best]};
}

// Better end points for the entries a fit has: each channel's pair solved by least squares (a
// channel's error depends on its own pair alone once the entries are fixed), then the pair and
// its neighbours tried with this decoder's rounding; the entries chosen again against the new
// palette, and so on while the error falls and the entries move.
void refine(const Channels& c, Fit& fit) {
  for (int round = 0; round < 3 && fit.error > 0; ++round) {
    const EntrySums s = entry_sums(c, fit.entry);
    std::uint16_t c0 = 0, c1 = 0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const auto [best0, best1] = refine_channel(s, fit, ch);
      c0 = static_cast<std::uint16_t>(c0 | best0 << kShift[ch]);
      c1 = static_cast<std::uint16_t>(c1 | best1 << kShift[ch]);
    }
    // The end points the fit has: the same entries and error again.
    if (c0 == fit.c0 && c1 == fit.c1 && fit.error != kNoEndPoints) return;
    const Fit next = fit_of(c0, c1, c);
    if (next.error >= fit.error) return;
    const bool settled = next.indices == fit.indices;  // the same end points again
    fit = next;
    if (settled) return;
  }
}

// Entries from where each pixel lies along the block's main axis (the direction of its largest
// spread, by a few steps of power iteration on the covariance): the lowest quarter of the span
// on e1, the highest on e0, the middle two on the one-third points between. No end points yet:
// the first refinement finds them.
Fit spread_along_axis(const Channels& c) {
  // The covariance times 16 (16 * sum of x * y less sum of x * sum of y): integers, and the
  // axis the same as from the covariance itself.
  std::array<int, 3> sum{};
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t i = 0; i < 16; ++i) sum[ch] += c.n[ch][i];
  double cov[3][3];
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = a; b < 3; ++b) {
      int products = 0;
      for (std::size_t i = 0; i < 16; ++i) products += c.n[a][i] * c.n[b][i];
      cov[a][b] = cov[b][a] = 16 * products - sum[a] * sum[b];
    }
  // From the channel of the largest spread: never at right angles to the main axis.
  double axis[3] = {};
  axis[cov[0][0] >= cov[1][1] && cov[0][0] >= cov[2][2] ? 0 : cov[1][1] >= cov[2][2] ? 1 : 2] = 1;
  // Left at its length, which only scales where the pixels lie (the covariance's entries stay
  // below 2^23, so six steps stay far inside a double's range). A block of two or more colours
  // never takes it to zero.
  for (int step = 0; step < 6; ++step) {
    double next[3] = {};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) next[i] += cov[i][j] * axis[j];
    std::copy(next, next + 3, axis);
  }
  std::array<double, 16> t{};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const double mean = sum[ch] / 16.0;
    for (std::size_t i = 0; i < 16; ++i) t[i] += (c.n[ch][i] - mean) * axis[ch];
  }
  const double low = *std::min_element(t.begin(), t.end());
  const double high = *std::max_element(t.begin(), t.end());
  static constexpr std::array<int, 4> kEntryOfLevel{1, 3, 2, 0};
  Fit fit;
  fit.error = kNoEndPoints;
  if (high <= low) return fit;
  const double scale = 3 / (high - low);
  for (std::size_t i = 0; i < 16; ++i) {
    // The nearest level, halves up.
    const double at = (t[i] - low) * scale;
    fit.entry[i] = kEntryOfLevel[std::size_t{at >= 0.5} + (at >= 1.5) + (at >= 2.5)];
  }
  fit.indices = indices_of(fit.entry);
  return fit;
}

// Colour half with c0 >= c1, the same pixels: in the four-colour mode swapping the end points
// and the indices 0 <-> 1, 2 <-> 3 changes nothing, and decoders that take c0 <= c1 as the
// three-colour mode read the block the same way. Equal end points give one colour whatever the
// index: index 0 everywhere keeps it so for those decoders too.
void put_ordered(Block& b, std::uint16_t c0, std::uint16_t c1, std::uint32_t indices) {
  if (c0 < c1) std::swap(c0, c1), indices ^= 0x55555555u;
  if (c0 == c1) indices = 0;
  put_colour(b, c0, c1, indices);
}

void encode_flat(const Pixels& px, Block& b) {
  static const NearestPair pairs = make_nearest_pairs();
  const auto& r = pairs.five[px[0][0]];
  const auto& g = pairs.six[px[0][1]];
  const auto& bl = pairs.five[px[0][2]];
  put_ordered(b, pack565(r[0], g[0], bl[0]), pack565(r[1], g[1], bl[1]), 0xAAAAAAAAu);
}

// End points and indices that give every pixel's colour exactly, when there are such: two
// distinct colours A and B of the block fix the end points once their indices are chosen, up
// to the rounding of the 8-bit values, which a few neighbouring end points cover. The block
// is checked as `stored` of its bytes hold it.
struct ChannelFits {
  std::array<std::array<int, 2>, 25> pairs;  // at most the 5 x 5 tried
  std::size_t size = 0;
  auto begin() const { return pairs.begin(); }
  auto end() const { return pairs.begin() + static_cast<std::ptrdiff_t>(size); }
};

// The pairs of stored endpoints (v0, v1) of channel `ch` whose palette entries ia and ic decode
// to the values a and c exactly; a few steps either side of where the exact endpoints round to.
ChannelFits channel_fits(int a, int c, int ia, int ic, std::size_t ch) {
  ChannelFits fits;
  const int max = (1 << kBits[ch]) - 1;
  const double d = (a - c) * 3.0 / (kThirds0[ia] - kThirds0[ic]);
  const double e1 = a - kThirds0[ia] * d / 3.0;
  const double e0 = e1 + d;
  const int q0 = static_cast<int>(std::lround(e0 * max / 255.0));
  const int q1 = static_cast<int>(std::lround(e1 * max / 255.0));
  for (int d0 = -2; d0 <= 2; ++d0)
    for (int d1 = -2; d1 <= 2; ++d1) {
      const int v0 = q0 + d0, v1 = q1 + d1;
      if (v0 < 0 || v0 > max || v1 < 0 || v1 > max) continue;
      const int x0 = kBits[ch] == 5 ? expand5(v0) : expand6(v0);
      const int x1 = kBits[ch] == 5 ? expand5(v1) : expand6(v1);
      if (interpolate(x0, x1, ia) == a && interpolate(x0, x1, ic) == c)
        fits.pairs[fits.size++] = {v0, v1};
    }
  return fits;
}

// Tries every combination of the channels' fitting endpoints, in both orders, until one encodes
// the block's visible pixels exactly.
bool encode_with_fits(const Pixels& px, const std::array<ChannelFits, 3>& fits,
                      std::uint16_t visible, std::size_t stored, Block& b) {
  for (const auto& r : fits[0])
    for (const auto& g : fits[1])
      for (const auto& bl : fits[2]) {
        const std::uint16_t c0 = pack565(r[0], g[0], bl[0]);
        const std::uint16_t c1 = pack565(r[1], g[1], bl[1]);
        // Both orders: the second serves a block cut short, whose pixels without stored
        // indices take index 0.
        const std::uint16_t orders[2][2] = {{std::max(c0, c1), std::min(c0, c1)},
                                            {std::min(c0, c1), std::max(c0, c1)}};
        for (const auto& order : orders) {
          std::uint32_t indices = 0;
          if (!exact_indices(palette_of(order[0], order[1]), px, indices)) continue;
          put_colour(b, order[0], order[1], indices);
          if (same_visible(decode_block(cut(b, stored)), px, visible)) return true;
        }
      }
  return false;
}

bool encode_exact(const Pixels& px, const std::array<std::array<int, 3>, 4>& colours,
                  std::uint16_t visible, std::size_t stored, Block& b) {
  const auto& a = colours[0];
  const auto& c = colours[1];
  for (int ia = 0; ia < 4; ++ia)
    for (int ic = 0; ic < 4; ++ic) {
      if (ia == ic) continue;
      std::array<ChannelFits, 3> fits;
      bool possible = true;
      for (std::size_t ch = 0; ch < 3 && possible; ++ch) {
        fits[ch] = channel_fits(a[ch], c[ch], ia, ic, ch);
        possible = fits[ch].size > 0;
      }
      if (possible && encode_with_fits(px, fits, visible, stored, b)) return true;
    }
  return false;
}

void encode_colour(const Pixels& px, std::uint16_t visible, std::size_t stored, Block& b) {
  // The first four distinct colours, and whether there are more.
  std::array<std::array<int, 3>, 4> colours{};
  std::array<std::uint32_t, 4> seen{};
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < 16 && distinct <= 4; ++i) {
    const std::uint32_t rgb =
        px[i][0] | std::uint32_t{px[i][1]} << 8 | std::uint32_t{px[i][2]} << 16;
    if (std::find(seen.begin(), seen.begin() + std::min<std::size_t>(distinct, 4), rgb) !=
        seen.begin() + std::min<std::size_t>(distinct, 4))
      continue;
    if (distinct < 4) seen[distinct] = rgb, colours[distinct] = {px[i][0], px[i][1], px[i][2]};
    ++distinct;
  }
  if (distinct == 1) return encode_flat(px, b);
  if (distinct <= 4 && encode_exact(px, colours, visible, stored, b)) return;

  // Two starts, each refined against this decoder's rounded one-third points, the better kept.
  // The first is stb_dxt's (its own refinement is left out: ours follows). stb_dxt with
  // alpha = 0 takes the alpha channel as part of the colour when it tests for a block of one
  // colour, so it gets an opaque copy.
  alignas(4) std::uint8_t opaque[16 * 4];
  for (std::size_t i = 0; i < 16; ++i) {
    std::memcpy(opaque + i * 4, px[i].data(), 3);
    opaque[i * 4 + 3] = 255;
  }
  std::uint8_t colour[8];
  stb_compress_dxt_block(colour, opaque, 0, STB_DXT_NORMAL);
  const Channels c = channels_of(px);
  Fit fit = fit_of(static_cast<std::uint16_t>(colour[0] | colour[1] << 8),
                   static_cast<std::uint16_t>(colour[2] | colour[3] << 8), c);
  refine(c, fit);
  // The second spreads the pixels along the block's main axis: a block of close colours can
  // leave every pixel on one entry of stb's palette, from where no refinement moves.
  Fit spread = spread_along_axis(c);
  refine(c, spread);
  if (spread.error < fit.error) fit = spread;
  put_ordered(b, fit.c0, fit.c1, fit.indices);
}

}  // namespace

std::vector<std::uint8_t> decode_dxt3(std::span<const std::uint8_t> data, unsigned width,
                                      unsigned height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  const unsigned blocks_across = (width + 3) / 4;
  for (unsigned by = 0; by < (height + 3) / 4; ++by)
    for (unsigned bx = 0; bx < blocks_across; ++bx) {
      const Pixels px = decode_block(block_at(data, std::size_t{by} * blocks_across + bx));
      for (unsigned y = 0; y < 4 && by * 4 + y < height; ++y)
        for (unsigned x = 0; x < 4 && bx * 4 + x < width; ++x)
          std::memcpy(&rgba[((std::size_t{by} * 4 + y) * width + std::size_t{bx} * 4 + x) * 4],
                      px[y * 4 + x].data(), 4);
    }
  return rgba;
}

std::vector<std::uint8_t> encode_dxt3(const std::uint8_t* rgba, unsigned width, unsigned height,
                                      std::span<const std::uint8_t> keep) {
  const std::size_t size = std::size_t{width} * height;
  std::vector<std::uint8_t> data(std::size_t{(width + 3) / 4} * ((height + 3) / 4) * kBlockBytes);
  keep = keep.first(std::min(keep.size(), size));
  const unsigned blocks_across = (width + 3) / 4;
  for (unsigned by = 0; by < (height + 3) / 4; ++by)
    for (unsigned bx = 0; bx < blocks_across; ++bx) {
      const std::size_t n = std::size_t{by} * blocks_across + bx;
      if (n * kBlockBytes >= size) continue;  // none of its bytes is stored
      const std::size_t stored = std::min(kBlockBytes, size - n * kBlockBytes);
      std::uint16_t visible = 0;
      const Pixels px = gather(rgba, width, height, bx, by, visible);
      Block b{};
      if (!keep.empty()) b = block_at(keep, n);
      if (keep.empty() || !same_visible(decode_block(b), px, visible)) {
        encode_alpha(px, b);
        encode_colour(px, visible, stored, b);
      }
      std::memcpy(&data[n * kBlockBytes], b.data(), kBlockBytes);
    }
  data.resize(size);
  return data;
}

}  // namespace texinsert
