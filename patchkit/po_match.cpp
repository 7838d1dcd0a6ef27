#include "patchkit/po_match.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>

namespace patchkit {
namespace {

// Code points of UTF-8 text; a byte that does not start a whole sequence stands for itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t n = byte < 0x80         ? 1
                          : (byte >> 5) == 6  ? 2
                          : (byte >> 4) == 14 ? 3
                          : (byte >> 3) == 30 ? 4
                                              : 0;
    bool whole = n > 0 && i + n <= text.size();
    char32_t c = n == 1 ? byte : n == 2 ? (byte & 0x1F) : n == 3 ? (byte & 0x0F) : (byte & 0x07);
    for (std::size_t k = 1; whole && k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!whole) {
      out += static_cast<char32_t>(byte);
      ++i;
      continue;
    }
    out += c;
    i += n;
  }
  return out;
}

// The lower-case letter of an upper-case one of the scripts a scan finds (Latin, Greek,
// Cyrillic); any other point as it is.
char32_t folded(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs its letters upper then lower, from an even point up to U+0137 and
    // from an odd one from U+0139 (U+014A again from an even one).
    const bool even_pairs = c < 0x138 || (c >= 0x14A && c < 0x178);
    if (even_pairs ? c % 2 == 0 : c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// The edit distance of `a` and `b` (a point inserted or deleted costs 1, a letter changed to the
// other case 1), or more than `limit` when it is more than that: only cells of the band that can
// stay within `limit` are worked out.
std::uint32_t distance(const std::u32string& a, const std::u32string& b, std::uint32_t limit) {
  const std::size_t n = a.size(), m = b.size();
  const std::uint32_t over = limit + 1;
  if ((n > m ? n - m : m - n) > limit) return over;
  const std::size_t band = limit;
  std::vector<std::uint32_t> row(m + 1), next(m + 1);
  for (std::size_t j = 0; j <= m; ++j) {
    row[j] = static_cast<std::uint32_t>(std::min<std::size_t>(j, over));
  }
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t from = i > band ? i - band : 0;
    const std::size_t to = std::min(m, i + band);
    std::fill(next.begin(), next.end(), over);
    if (from == 0) next[0] = static_cast<std::uint32_t>(std::min<std::size_t>(i, over));
    std::uint32_t best = next[0];
    for (std::size_t j = std::max<std::size_t>(from, 1); j <= to; ++j) {
      const char32_t x = a[i - 1], y = b[j - 1];
      std::uint32_t cell = std::min(row[j], next[j - 1]) + 1;
      if (x == y) {
        cell = std::min(cell, row[j - 1]);
      } else if (folded(x) == folded(y)) {
        cell = std::min(cell, row[j - 1] + 1);
      }
      next[j] = std::min(cell, over);
      best = std::min(best, next[j]);
    }
    if (best > limit) return over;
    row.swap(next);
  }
  return row[m];
}

double similarity_of(const std::u32string& a, const std::u32string& b, double threshold) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1;
  // Beyond this distance the pair is below the threshold: not worked out further.
  const auto limit = static_cast<std::uint32_t>(
      std::floor((1 - std::max(0.0, threshold)) * static_cast<double>(total) + 1e-9));
  const std::uint32_t d = distance(a, b, limit);
  if (d > limit) return 0;
  return 1 - static_cast<double>(d) / static_cast<double>(total);
}

// The distinct trigrams of a text lower-cased, with a mark before and after it.
std::vector<std::uint64_t> trigrams(const std::u32string& text) {
  std::u32string marked = U"\x02";
  for (char32_t c : text) marked += folded(c);
  marked += U'\x03';
  std::vector<std::uint64_t> grams;
  const auto gram = [&marked](std::size_t from, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t k = from; k < from + count; ++k)
      value = (value << 21) | (marked[k] & 0x1FFFFF);
    return value;
  };
  if (marked.size() < 3) return {gram(0, marked.size())};  // the empty text
  for (std::size_t i = 0; i + 3 <= marked.size(); ++i) grams.push_back(gram(i, 3));
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

// How many candidates of one text are measured, the most promising by shared trigrams first.
constexpr std::size_t kMeasured = 16;

struct Pair {
  double similarity;
  double apart;  // how far apart the two are in their catalogues
  std::size_t text;
  std::size_t source;
};

}  // namespace

double text_similarity(std::string_view a, std::string_view b) {
  return similarity_of(code_points(a), code_points(b), 0);
}

std::vector<std::size_t> match_similar(const std::vector<MatchSource>& sources,
                                       const std::vector<MatchText>& texts,
                                       const MatchOptions& options) {
  std::vector<std::size_t> matched(texts.size(), kNoMatch);
  if (sources.empty() || texts.empty()) return matched;
  std::vector<std::u32string> source_points;
  std::vector<std::size_t> source_grams;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> postings;
  source_points.reserve(sources.size());
  source_grams.resize(sources.size());
  for (std::size_t s = 0; s < sources.size(); ++s) {
    source_points.push_back(code_points(sources[s].text));
    if (!sources[s].anywhere) continue;
    const std::vector<std::uint64_t> grams = trigrams(source_points.back());
    source_grams[s] = grams.size();
    for (std::uint64_t g : grams) postings[g].push_back(static_cast<std::uint32_t>(s));
  }
  std::vector<Pair> pairs;
  std::vector<std::uint32_t> shared(sources.size(), 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::pair<double, std::uint32_t>> ranked;
  const auto offer = [&](std::size_t t, const std::u32string& points, std::size_t s,
                         double threshold) {
    const double similarity = similarity_of(points, source_points[s], threshold);
    if (similarity >= threshold) {
      pairs.push_back({similarity, std::abs(texts[t].place - sources[s].place), t, s});
    }
  };
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::u32string points = code_points(texts[t].text);
    for (std::size_t s : texts[t].near) {
      if (s < sources.size()) offer(t, points, s, options.threshold);
    }
    const std::vector<std::uint64_t> grams = trigrams(points);
    touched.clear();
    for (std::uint64_t g : grams) {
      const auto it = postings.find(g);
      if (it == postings.end()) continue;
      for (std::uint32_t s : it->second) {
        if (shared[s]++ == 0) touched.push_back(s);
      }
    }
    ranked.clear();
    for (std::uint32_t s : touched) {
      const double a = static_cast<double>(points.size());
      const double b = static_cast<double>(source_points[s].size());
      // The distance is at least the difference of the lengths.
      if (2 * std::min(a, b) / (a + b) >= options.far_threshold) {
        const double dice = 2.0 * shared[s] / static_cast<double>(grams.size() + source_grams[s]);
        ranked.emplace_back(-dice, s);
      }
      shared[s] = 0;
    }
    const std::size_t measured = std::min(kMeasured, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(measured),
                      ranked.end());
    for (std::size_t k = 0; k < measured; ++k) {
      offer(t, points, ranked[k].second, options.far_threshold);
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    return std::tie(y.similarity, x.apart, x.text, x.source) <
           std::tie(x.similarity, y.apart, y.text, y.source);
  });
  std::vector<bool> taken(sources.size(), false);
  for (const Pair& p : pairs) {
    if (matched[p.text] != kNoMatch || taken[p.source]) continue;
    matched[p.text] = p.source;
    taken[p.source] = true;
  }
  return matched;
}

}  // namespace patchkit
