// The old source a changed text came from, as `project update` finds it when a new version of a
// target changes some of its texts: the most similar of the old sources whose text is gone.
//
// Similarity of two texts a and b, over their Unicode code points:
//
//   similarity(a, b) = 1 - distance(a, b) / (|a| + |b|)
//
// where distance counts the points inserted or deleted to make one text the other (a letter put
// for the same letter in the other case counts 1, any other change 2: a deletion and an
// insertion). That is 2 x (the longest common subsequence) / (|a| + |b|) where case agrees, the
// measure gettext's msgmerge uses for its fuzzy matches: 1 is the same text, 0 nothing in common;
// two empty texts are the same. A text is paired with an old source only when their similarity
// is at least the threshold (0.6 by default, msgmerge's: "Load game" and "Load a game" are 0.90,
// "El ti" and "El ti dri" 0.71, "New Game" and "Silent Forest!" 0.36).
//
// Where a changed text is matters as much as what it says: a text that changed in place lies
// between the same unchanged neighbours as its old source. So a text is offered two kinds of old
// sources: those at its place (`near`: between the old entries of its unchanged neighbours, or
// in the same slot),
// paired from the threshold up, and those anywhere whose text is gone, paired only from the far
// threshold up (0.9 by default), which random texts of a game's vocabulary do not reach. Those
// anywhere are found through an index of character trigrams (the text lower-cased, with a mark
// before and after so that a short text has trigrams too), and only where the lengths can reach
// the far threshold at all (the distance is at least the difference of the lengths): the most
// promising few by shared trigrams are measured, never every pair.
//
// The pairing is one to one and best first: the pair of the highest similarity of all is made
// first, and so on; a tie goes to the pair whose places in their catalogues are nearest (a text
// that moved little), then to the earlier text.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace patchkit {

struct MatchOptions {
  double threshold = 0.6;      // for a source at the text's place
  double far_threshold = 0.9;  // for a source elsewhere
};

// The similarity of two UTF-8 texts, as above (a byte that is not UTF-8 counts as one point).
double text_similarity(std::string_view a, std::string_view b);

struct MatchSource {
  std::string_view text;  // UTF-8
  double place = 0;       // its place in its catalogue, from 0 (first) to 1 (last)
  bool anywhere = false;  // its text is gone: a text at any place may take it
};

struct MatchText {
  std::string_view text;  // UTF-8
  double place = 0;
  std::vector<std::size_t> near;  // the sources at its place
};

constexpr std::size_t kNoMatch = std::numeric_limits<std::size_t>::max();

// For each of `texts`, the index in `sources` of the old source it is paired with, or kNoMatch.
// Each source is paired with at most one text.
std::vector<std::size_t> match_similar(const std::vector<MatchSource>& sources,
                                       const std::vector<MatchText>& texts,
                                       const MatchOptions& options = {});

}  // namespace patchkit
