// The translator's scan: the slots of a target as a person sees them, one text per slot, so that
// a table made of them and translated inserts back into the same slots.
//
// A target is read as UTF-16LE code units at even byte offsets (and, on request, at odd ones as
// a second, separate reading). Text units are the line breaks a game text holds (line feed,
// carriage return), space and the letters, digits, punctuation and symbols of the scripts asked
// for (`is_text_unit`); a valid surrogate pair is one text character. Every other unit, U+0000
// and every other control unit included, ends a slot: a text ends before the first unit outside
// its scripts. Inside a run of text units:
// - a run of two or more spaces followed by a text unit other than a space ends the slot before
//   that unit: the spaces are the padding of the slot before, the unit starts the next slot
//   ("File    Edit    " is two slots of 8 units);
// - single spaces between words stay inside the text;
// - spaces at the start of a run that no text precedes belong to the text they lead;
// - a slot ends at the largest slot length, 8,192 units, never inside a surrogate pair.
// Where a run begins, what binary next to a text reads as text is left out of it
// (`trim_text_start`): a unit directly before a capital letter that starts a word ("xMenu" is
// "Menu"), an opening bracket or quotation mark the text never closes, line breaks, and a single
// unit before a line break. A run whose every unit is two
// printable ASCII bytes is 8-bit text (a file's magic, a name) read as UTF-16, and no slot. A
// slot's length counts its trailing spaces (the padding `sorvane` writes); its text is without
// them. A slot is kept when its length is at least the minimum and its text holds a unit other
// than space and line feed. Inserting texts at most as long as their slots, padded with spaces,
// gives back the same slots on the next scan, provided a text that fills its slot exactly is not
// followed directly by the next slot's text with a single space between (the two then read as one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sorvane {

// Groups of Unicode ranges a scan accepts as text. ASCII letters, digits and punctuation, the
// Latin-1 punctuation and the punctuation the European scripts share (dashes, quotation marks,
// ellipsis, currency, numero, trade mark) are always text. Each group holds what the languages
// of its script write, and no more: every unit a group adds is one more that random binary
// reads as text.
enum ScriptSet : std::uint32_t {
  kLatin = 1u << 0,     // Latin-1 letters, Latin Extended-A, Romanian and Vietnamese letters of
                        // Latin Extended-B, Latin Extended Additional
  kGreek = 1u << 1,     // the letters of modern Greek
  kCyrillic = 1u << 2,  // Cyrillic
  kMiddleEastern = 1u << 3,  // Armenian, Hebrew, Arabic
  kIndic = 1u << 4,          // Devanagari to Sinhala, Thai, Lao
  kGeorgian = 1u << 5,
  kHangul = 1u << 6,         // Jamo, compatibility Jamo, syllables
  kKana = 1u << 7,           // Hiragana, Katakana, Bopomofo
  kHan = 1u << 8,            // CJK ideographs, radicals, compatibility ideographs
  kSupplementary = 1u << 9,  // characters beyond U+FFFF as surrogate pairs
  kExtended = 1u << 10,      // the rest of Latin Extended-B, IPA, spacing modifiers, combining
                             // marks, Greek Extended, the Cyrillic supplement
  kSymbols = 1u << 11,       // superscripts, letterlike symbols, number forms, arrows,
                             // mathematical and technical symbols, box drawing, shapes, dingbats
  kAllScripts = (1u << 12) - 1,
};

// The scan's default: the scripts whose letters have case. Han and Hangul cover most of UTF-16,
// so with them random bytes read as text everywhere.
constexpr std::uint32_t kDefaultScripts = kLatin | kGreek | kCyrillic;

// The names of the groups, for a command line: latin, greek, cyrillic, middle-eastern, indic,
// georgian, hangul, kana, han, supplementary, extended, symbols, all.
std::string_view script_names();
// "latin,cyrillic" as a set of scripts; nothing for an unknown name or an empty list.
std::optional<std::uint32_t> parse_scripts(std::string_view list);

// Whether a single code unit is text for `scripts` (surrogates never are: see the pair rule).
bool is_text_unit(char16_t unit, std::uint32_t scripts);

// How many units at the start of `units` are binary read as text by the rules above: the
// scanner's slot starts that many units later.
std::size_t trim_text_start(std::u16string_view units);

// The target a slot is judged against: its bytes now, with the ranges an earlier write of the
// kit changed given back the bytes they held before it (an undo file's saved ranges, a project's
// kept originals), so that a translation written before is never taken for the file's own text.
struct EarlierBytes {
  std::uint64_t position = 0;
  std::vector<std::uint8_t> bytes;
};
class SlotGround {
 public:
  SlotGround(std::span<const std::uint8_t> now, std::span<const EarlierBytes> earlier)
      : now_(now), earlier_(earlier) {}
  // The bytes alone, as they are now: anything that is a span of them.
  template <class Bytes>
  requires std::is_convertible_v<const Bytes&, std::span<const std::uint8_t>>
  // NOLINTNEXTLINE(google-explicit-constructor)
  SlotGround(const Bytes& now) : now_(now) {}
  std::uint64_t size() const { return now_.size(); }
  // The unit at byte `at`, if it lies wholly inside.
  std::optional<char16_t> unit(std::uint64_t at) const;

 private:
  std::uint8_t byte(std::uint64_t at) const;
  std::span<const std::uint8_t> now_;
  std::span<const EarlierBytes> earlier_;  // ordered by position, disjoint
};

// Whether the edge between the units `before` and `after` cuts a word in two: a letter on both
// sides, each with text, U+0000 or the file's end beyond it (`before_previous`, `after_next`: a
// letter alone between the edge and binary is binary read as text, or a translation that filled
// its slot next to it), unless a word starts at `after`: a capital after a small letter ("backOK")
// or before one, where the scan starts a text ("xMenu" is "Menu"). One rule for the scan, whose
// slots never cut a word, and the slot check.
bool edge_cuts_word(std::optional<char16_t> before_previous, std::optional<char16_t> before,
                    std::optional<char16_t> after, std::optional<char16_t> after_next,
                    std::uint32_t scripts);

// What a slot of `slot_length` code units at `offset` would write over. Only plain mistakes are
// faults: a unit under the slot that is neither text (`is_text_unit`, a valid surrogate pair
// where `scripts` holds kSupplementary) nor padding (U+0000, space), an odd offset that splits a
// text's units, an edge that cuts a word (`edge_cuts_word`). A slot of padding alone is a blank
// slot and takes a text; an edge between a space and a letter is an ordinary one. An edge another
// slot of the same table meets is one both vouch for (`vouched_start`, `vouched_end`). The part of
// a slot past the end of the target is growth and not looked at; a slot of length 0 writes nothing.
enum class SlotFault {
  none,
  not_text,            // a unit under the slot is neither text nor padding (binary, control)
  odd_offset,          // the slot splits the code units of a text at even offsets
  starts_inside_word,  // letters on both sides of the slot's start
  ends_inside_word,    // letters on both sides of the slot's end
};
struct SlotVerdict {
  SlotFault fault = SlotFault::none;
  std::uint64_t at = 0;  // the byte offset of the unit that shows the fault
  char16_t unit = 0;     // that unit (not_text)
  explicit operator bool() const { return fault == SlotFault::none; }
};
struct SlotEdges {
  bool vouched_start = false;
  bool vouched_end = false;
};
SlotVerdict check_slot_against_target(const SlotGround& target, std::uint64_t offset,
                                      std::uint32_t slot_length,
                                      std::uint32_t scripts = kDefaultScripts,
                                      SlotEdges edges = {});
// "unit 0007 at byte 1A4 is not text", "the slot starts in the middle of a word (byte FE)", ...
std::string describe_slot_fault(const SlotVerdict& check);
// The U+0000 units that follow the slot ending at byte `end`, up to the next other unit: all but
// one (the text's end) are room the slot could take.
std::uint32_t zero_units_after(const SlotGround& target, std::uint64_t end);

struct SlotScanOptions {
  std::uint32_t min_units = 4;  // shortest slot length kept
  bool odd_offsets = false;     // read units at odd byte offsets too
  std::uint32_t scripts = kDefaultScripts;
};

struct ScannedSlot {
  std::uint64_t offset = 0;       // byte offset of the slot's first unit
  std::uint32_t slot_length = 0;  // code units, trailing spaces included
  std::u16string text;            // the slot's units without its trailing spaces
  std::uint32_t zero_units = 0;   // U+0000 units right after the slot (see zero_units_after)
  // The same slot and text; what follows the slot is not part of it.
  friend bool operator==(const ScannedSlot& a, const ScannedSlot& b) {
    return a.offset == b.offset && a.slot_length == b.slot_length && a.text == b.text;
  }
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
    std::size_t zeros_for = SIZE_MAX;  // the slot whose following zero units are being counted
  };
  void take(Run& run, char16_t unit, std::uint64_t offset);
  void text(Run& run, std::u16string_view units, std::uint64_t offset);
  void close(Run& run);
  void count_zero(Run& run, char16_t unit);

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
