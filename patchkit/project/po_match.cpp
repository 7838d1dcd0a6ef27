#include "patchkit/project/po_match.h"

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

namespace {

// The sources, with an index of the trigrams of those a text anywhere may take, and the pairs
// found so far.
class Matcher {
 public:
  Matcher(const std::vector<MatchSource>& sources, const std::vector<MatchText>& texts,
          const MatchOptions& options)
      : sources_(sources), texts_(texts), options_(options), shared_(sources.size(), 0) {
    points_.reserve(sources.size());
    grams_.resize(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      points_.push_back(code_points(sources[s].text));
      if (!sources[s].anywhere) continue;
      const std::vector<std::uint64_t> grams = trigrams(points_.back());
      grams_[s] = grams.size();
      for (std::uint64_t g : grams) postings_[g].push_back(static_cast<std::uint32_t>(s));
    }
  }

  // Every pair of the text `t` at its threshold: those at its place, and the most promising few
  // of those anywhere.
  void offer_pairs(std::size_t t) {
    const std::u32string points = code_points(texts_[t].text);
    for (std::size_t s : texts_[t].near) {
      if (s < sources_.size()) offer(t, points, s, options_.threshold);
    }
    for (std::uint32_t s : promising(points)) offer(t, points, s, options_.far_threshold);
  }

  // The best pairs first, each text and each source once.
  std::vector<std::size_t> pairing() {
    std::sort(pairs_.begin(), pairs_.end(), [](const Pair& x, const Pair& y) {
      return std::tie(y.similarity, x.apart, x.text, x.source) <
             std::tie(x.similarity, y.apart, y.text, y.source);
    });
    std::vector<std::size_t> matched(texts_.size(), kNoMatch);
    std::vector<bool> taken(sources_.size(), false);
    for (const Pair& p : pairs_) {
      if (matched[p.text] != kNoMatch || taken[p.source]) continue;
      matched[p.text] = p.source;
      taken[p.source] = true;
    }
    return matched;
  }

 private:
  void offer(std::size_t t, const std::u32string& points, std::size_t s, double threshold) {
    const double similarity = similarity_of(points, points_[s], threshold);
    if (similarity >= threshold) {
      pairs_.push_back({similarity, std::abs(texts_[t].place - sources_[s].place), t, s});
    }
  }

  // The sources anywhere that share the most trigrams with `points`, among those whose length
  // can reach the far threshold at all (the distance is at least the difference of the lengths).
  std::vector<std::uint32_t> promising(const std::u32string& points) {
    const std::vector<std::uint64_t> grams = trigrams(points);
    std::vector<std::uint32_t> touched;
    for (std::uint64_t g : grams) {
      const auto it = postings_.find(g);
      if (it == postings_.end()) continue;
      for (std::uint32_t s : it->second) {
        if (shared_[s]++ == 0) touched.push_back(s);
      }
    }
    std::vector<std::pair<double, std::uint32_t>> ranked;
    const auto a = static_cast<double>(points.size());
    for (std::uint32_t s : touched) {
      const auto b = static_cast<double>(points_[s].size());
      if (2 * std::min(a, b) / (a + b) >= options_.far_threshold) {
        ranked.emplace_back(-2.0 * shared_[s] / static_cast<double>(grams.size() + grams_[s]), s);
      }
      shared_[s] = 0;
    }
    const std::size_t measured = std::min(kMeasured, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(measured),
                      ranked.end());
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < measured; ++k) out.push_back(ranked[k].second);
    return out;
  }

  const std::vector<MatchSource>& sources_;
  const std::vector<MatchText>& texts_;
  const MatchOptions& options_;
  std::vector<std::u32string> points_;  // per source
  std::vector<std::size_t> grams_;      // per source anywhere: its trigrams
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> postings_;
  std::vector<std::uint32_t> shared_;  // per source: trigrams shared with the text at hand
  std::vector<Pair> pairs_;
};

}  // namespace

std::vector<std::size_t> match_similar(const std::vector<MatchSource>& sources,
                                       const std::vector<MatchText>& texts,
                                       const MatchOptions& options) {
  if (sources.empty() || texts.empty()) return std::vector<std::size_t>(texts.size(), kNoMatch);
  Matcher matcher(sources, texts, options);
  for (std::size_t t = 0; t < texts.size(); ++t) matcher.offer_pairs(t);
  return matcher.pairing();
}

}  // namespace patchkit
