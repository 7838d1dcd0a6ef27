// The translator's scan: the slots of a target as a person sees them, one text per slot, so that
// a table made of them and translated inserts back into the same slots.
//
// A target is read as UTF-16LE code units at even byte offsets (and, on request, at odd ones as
// a second, separate reading). Text units are line feed, space and the letters, digits,
// punctuation and symbols of the scripts asked for (`is_text_unit`); a valid surrogate pair is one
// text character. Every other unit, U+0000 included, ends a slot. Inside a run of text units:
// - a run of two or more spaces followed by a text unit other than a space ends the slot before
//   that unit: the spaces are the padding of the slot before, the unit starts the next slot
//   ("File    Edit    " is two slots of 8 units);
// - single spaces between words stay inside the text;
// - spaces at the start of a run that no text precedes belong to the text they lead;
// - a slot ends at the largest slot length, 8,192 units, never inside a surrogate pair.
// A slot's length counts its trailing spaces (the padding `sorvane` writes); its text is without
// them. A slot is kept when its length is at least the minimum and its text holds a unit other
// than space and line feed. Inserting texts at most as long as their slots, padded with spaces,
// gives back the same slots on the next scan, provided a text that fills its slot exactly is not
// followed directly by the next slot's text with a single space between (the two then read as one).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorvane {

// Groups of Unicode ranges a scan accepts as text. ASCII letters, digits, punctuation and the
// common punctuation and symbol blocks are always text.
enum ScriptSet : std::uint32_t {
  kLatin = 1u << 0,          // Latin-1 letters, Latin Extended, IPA, combining marks
  kGreek = 1u << 1,          // Greek and Coptic, Greek Extended
  kCyrillic = 1u << 2,       // Cyrillic and its supplement
  kMiddleEastern = 1u << 3,  // Armenian, Hebrew, Arabic
  kIndic = 1u << 4,          // Devanagari to Sinhala, Thai, Lao
  kGeorgian = 1u << 5,
  kHangul = 1u << 6,         // Jamo, compatibility Jamo, syllables
  kKana = 1u << 7,           // Hiragana, Katakana, Bopomofo
  kHan = 1u << 8,            // CJK ideographs, radicals, compatibility ideographs
  kSupplementary = 1u << 9,  // characters beyond U+FFFF as surrogate pairs
  kAllScripts = (1u << 10) - 1,
};

// Whether a single code unit is text for `scripts` (surrogates never are: see the pair rule).
bool is_text_unit(char16_t unit, std::uint32_t scripts);

struct SlotScanOptions {
  std::uint32_t min_units = 4;  // shortest slot length kept
  bool odd_offsets = false;     // read units at odd byte offsets too
  std::uint32_t scripts = kAllScripts;
};

struct ScannedSlot {
  std::uint64_t offset = 0;       // byte offset of the slot's first unit
  std::uint32_t slot_length = 0;  // code units, trailing spaces included
  std::u16string text;            // the slot's units without its trailing spaces
  friend bool operator==(const ScannedSlot&, const ScannedSlot&) = default;
};

// Scans a target given in consecutive pieces; slots come out ordered by offset.
class SlotScanner {
 public:
  explicit SlotScanner(const SlotScanOptions& options) : options_(options) {}
  // The next bytes of the target, following those fed before.
  void feed(std::span<const std::uint8_t> bytes);
  // Ends the scan and returns every slot found, ordered by offset.
  std::vector<ScannedSlot> finish();

 private:
  struct Run {
    std::uint64_t start = 0;
    std::u16string units;
    std::uint32_t trailing_spaces = 0;
    bool has_text = false;
    char16_t high = 0;  // a high surrogate waiting for its low one
    std::uint64_t high_offset = 0;
  };
  void take(Run& run, char16_t unit, std::uint64_t offset);
  void text(Run& run, std::u16string_view units, std::uint64_t offset);
  void close(Run& run);

  SlotScanOptions options_;
  std::uint64_t position_ = 0;  // offset of the next byte fed
  bool has_carry_ = false;
  std::uint8_t carry_ = 0;                // the last byte fed, low half of a unit that continues
  Run runs_[2];                           // by alignment
  std::vector<std::uint8_t> text_units_;  // nonzero: a text unit or a high surrogate
  std::vector<ScannedSlot> slots_;
};

// The slots of a whole target held in memory.
std::vector<ScannedSlot> scan_slots(std::span<const std::uint8_t> target,
                                    const SlotScanOptions& options = {});

}  // namespace sorvane
