#include "patchkit/project/project_strings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "patchkit/project/po_match.h"
#include "sorvane/insertion.h"
#include "sorvane/text_encoding.h"

namespace patchkit {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  return value <= limit;
}

}  // namespace

bool is_po_path(std::string_view path) {
  return path.size() > 3 && path.substr(path.size() - 3) == ".po";
}

std::string slot_context(std::uint32_t offset, std::int16_t slot_length) {
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%X$%X", static_cast<unsigned>(offset),
                                  static_cast<unsigned>(static_cast<std::uint16_t>(slot_length))));
  return text;
}

bool read_slot_context(std::string_view context, std::uint32_t& offset, std::int16_t& slot_length) {
  const std::size_t dollar = context.find('$');
  if (dollar == std::string_view::npos) return false;
  std::uint64_t at = 0, length = 0;
  if (!read_hex(context.substr(0, dollar), 0xFFFFFFFFu, at) ||
      !read_hex(context.substr(dollar + 1), sorvane::kMaxSlotLength, length)) {
    return false;
  }
  offset = static_cast<std::uint32_t>(at);
  slot_length = static_cast<std::int16_t>(length);
  return true;
}

namespace {

// The directive of printf at text[i] (after its '%'), moved past; false for anything gettext's
// own check would not read as one. `numbered` says whether it names its argument ("%2$s"),
// `number` which.
bool read_directive(std::string_view text, std::size_t& i, bool& numbered, unsigned& number) {
  const auto digits = [&] {
    unsigned value = 0;
    std::size_t count = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && count < 6) {
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      ++count;
    }
    return count > 0 ? value : 0u;
  };
  const std::size_t start = i;
  number = digits();
  numbered = number > 0 && i < text.size() && text[i] == '$';
  if (numbered) {
    ++i;
  } else {
    i = start;
  }
  // Flags without the blank: "50% off" is a sentence, not a directive.
  while (i < text.size() && std::string_view("-+#0'").find(text[i]) != std::string_view::npos) ++i;
  if (i < text.size() && text[i] == '*') {
    if (numbered) return false;
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i < text.size() && text[i] == '*') {
      if (numbered) return false;
      ++i;
    } else {
      digits();
    }
  }
  for (std::string_view length : {"hh", "ll", "h", "l", "L", "q", "j", "z", "Z", "t"}) {
    if (text.substr(i).starts_with(length)) {
      i += length.size();
      break;
    }
  }
  if (i >= text.size() ||
      std::string_view("diouxXeEfFgGaAcsp").find(text[i]) == std::string_view::npos) {
    return false;
  }
  ++i;
  return true;
}

}  // namespace

bool holds_c_format(std::string_view text) {
  std::size_t directives = 0;
  std::vector<bool> numbers;  // the argument numbers named
  bool unnumbered = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i++] != '%') continue;
    if (i < text.size() && text[i] == '%') {
      ++i;
      continue;
    }
    bool numbered = false;
    unsigned number = 0;
    if (!read_directive(text, i, numbered, number)) return false;
    ++directives;
    if (numbered) {
      if (numbers.size() < number) numbers.resize(number, false);
      numbers[number - 1] = true;
    } else {
      unnumbered = true;
    }
  }
  // gettext wants numbered arguments alone and without a gap.
  if (!numbers.empty() &&
      (unnumbered || std::find(numbers.begin(), numbers.end(), false) != numbers.end())) {
    return false;
  }
  return directives > 0;
}

std::string slot_reference(std::string_view target, std::uint32_t offset,
                           std::int16_t slot_length) {
  std::string context = slot_context(offset, slot_length);
  context[context.find('$')] = '+';
  return std::string(target) + ":" + context;
}

bool read_slot_reference(std::string_view reference, std::uint32_t& offset,
                         std::int16_t& slot_length) {
  const std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string slot(reference.substr(colon + 1));
  // As written, as a context names it, and as an XLIFF round trip may have escaped the '$'.
  if (const std::size_t escaped = slot.find("%24"); escaped != std::string::npos) {
    slot = slot.substr(0, escaped) + '$' + slot.substr(escaped + 3);
  } else if (const std::size_t plus = slot.find('+'); plus != std::string::npos) {
    slot[plus] = '$';
  }
  return read_slot_context(slot, offset, slot_length);
}

po::Entry slot_entry(std::string_view target, std::uint32_t offset, std::uint32_t slot_length,
                     std::string utf8_text) {
  po::Entry entry;
  const std::string units = std::to_string(slot_length);
  const auto length = static_cast<std::int16_t>(slot_length);
  entry.extracted.push_back("slot of " + units + " UTF-16 units");
  entry.references.push_back(slot_reference(target, offset, length));
  if (holds_c_format(utf8_text)) entry.flags.emplace_back("c-format");
  entry.flags.push_back("max-length:" + units);
  entry.msgctxt = slot_context(offset, length);
  entry.msgid = std::move(utf8_text);
  return entry;
}

std::optional<std::string> plural_forms(std::string_view language) {
  const std::string_view code = language.substr(0, language.find_first_of("_@"));
  struct Rule {
    std::string_view languages;  // space-separated codes
    std::string_view forms;
  };
  static constexpr Rule kRules[] = {
      {" ja ko zh vi th id ms lo km my ", "nplurals=1; plural=0;"},
      {" en de nl sv da no nb nn fi et el it es ca gl eu hu bg tr az ka he eo af sq fo fy is "
       "lb ",
       "nplurals=2; plural=(n != 1);"},
      {" fr oc br ", "nplurals=2; plural=(n > 1);"},
      {" ru uk be sr hr bs ",
       "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || "
       "n%100>=20) ? 1 : 2);"},
      {" pl ",
       "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
      {" cs sk ", "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;"},
      {" lt ",
       "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : "
       "2);"},
      {" lv ", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2);"},
      {" ro ", "nplurals=3; plural=(n==1 ? 0 : (n==0 || (n%100 > 0 && n%100 < 20)) ? 1 : 2);"},
      {" sl ", "nplurals=4; plural=(n%100==1 ? 0 : n%100==2 ? 1 : n%100==3 || n%100==4 ? 2 : 3);"},
  };
  if (code == "pt") {
    return std::string(language.starts_with("pt_BR") ? "nplurals=2; plural=(n > 1);"
                                                     : "nplurals=2; plural=(n != 1);");
  }
  if (code.empty()) return std::nullopt;
  std::string padded(1, ' ');
  padded.append(code);
  padded.push_back(' ');
  for (const Rule& rule : kRules) {
    if (rule.languages.find(padded) != std::string_view::npos) return std::string(rule.forms);
  }
  return std::nullopt;
}

bool valid_language(std::string_view language) {
  // ll, lll, ll_CC, ll_CC@variant: what gettext's Language field holds.
  std::size_t i = 0;
  while (i < language.size() && language[i] >= 'a' && language[i] <= 'z') ++i;
  if (i < 2 || i > 3) return false;
  if (i < language.size() && language[i] == '_') {
    const std::size_t from = ++i;
    while (i < language.size() && ((language[i] >= 'A' && language[i] <= 'Z') ||
                                   (language[i] >= '0' && language[i] <= '9'))) {
      ++i;
    }
    if (i - from < 2 || i - from > 3) return false;
  }
  if (i < language.size() && language[i] == '@') {
    const std::size_t from = ++i;
    while (i < language.size() && language[i] >= 'a' && language[i] <= 'z') ++i;
    if (i == from) return false;
  }
  return i == language.size();
}

po::Entry strings_header(std::string_view target, std::string_view language) {
  po::Entry header;
  header.msgstr = "Project-Id-Version: " + std::string(target) +
                  "\n"
                  "PO-Revision-Date: \n"
                  "Last-Translator: \n"
                  "Language-Team: \n"
                  "Language: " +
                  std::string(language) +
                  "\n"
                  "MIME-Version: 1.0\n"
                  "Content-Type: text/plain; charset=UTF-8\n"
                  "Content-Transfer-Encoding: 8bit\n";
  if (auto forms = plural_forms(language)) header.msgstr += "Plural-Forms: " + *forms + "\n";
  header.msgstr += "X-Generator: patchkit\n";
  return header;
}

std::string slots_po(const std::vector<sorvane::ScannedSlot>& slots, std::string_view target,
                     std::string_view language, std::size_t& beyond) {
  // Written an entry at a time: a file of millions of slots is held once, as text.
  po::Catalog header;
  header.header = strings_header(target, language);
  std::string text = po::write(header);
  beyond = 0;
  std::string utf8;
  for (const sorvane::ScannedSlot& slot : slots) {
    if (slot.offset > 0xFFFFFFFFu) {
      ++beyond;
      continue;
    }
    if (!sorvane::encode_utf8(slot.text, utf8)) continue;  // the scan never yields a lone half
    po::Entry entry =
        slot_entry(target, static_cast<std::uint32_t>(slot.offset), slot.slot_length, utf8);
    if (slot.zero_units > 1) {
      const std::uint32_t room = slot.zero_units - 1;
      entry.extracted.push_back(
          std::to_string(slot.zero_units) + " zero units follow: " + std::to_string(room) +
          (room == 1 ? " more unit" : " more units") + " with project init --zero-room");
    }
    po::append(text, entry);
  }
  return text;
}

namespace {}  // namespace

std::string entry_label(const po::Entry& entry) {
  // The start of the source: at most 30 characters, never half of one.
  constexpr std::size_t kShown = 30;
  std::size_t end = 0;
  for (std::size_t points = 0; end < entry.msgid.size() && points < kShown; ++points) {
    ++end;
    while (end < entry.msgid.size() &&
           (static_cast<unsigned char>(entry.msgid[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  std::string label;
  if (entry.msgctxt) label = "msgctxt " + po::quoted(*entry.msgctxt) + ", ";
  label += "msgid " + po::quoted(std::string_view(entry.msgid).substr(0, end));
  if (end < entry.msgid.size()) label.insert(label.size() - 1, "...");
  return label;
}

namespace {

// The slot an entry names, from its msgctxt or, where a tool dropped that, from its first #:
// reference that names one.
bool entry_slot(const po::Entry& entry, std::uint32_t& offset, std::int16_t& length) {
  if (entry.msgctxt && read_slot_context(*entry.msgctxt, offset, length)) return true;
  for (const std::string& line : entry.references) {
    // gettext puts several references on one line, apart by blanks.
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      if (read_slot_reference(std::string_view(line).substr(at, end - at), offset, length)) {
        return true;
      }
      at = end + 1;
    }
  }
  return false;
}

// The slots a file's entries named so far, with the line of each one's entry. A catalogue names
// its slots in the order of the target as project init writes it: a slot past every one before
// it is new without a look, and goes at the end of a sorted run; only the others are looked up
// (a lookup in a table of a million scattered nodes missed the cache twice an entry).
class SeenSlots {
 public:
  // The line of the entry that named the slot before, or 0 after noting it for `line`.
  std::size_t note(std::uint32_t offset, std::int16_t length, std::size_t line) {
    const std::uint64_t key = (std::uint64_t{offset} << 16) | static_cast<std::uint16_t>(length);
    if (sorted_.empty() || key > sorted_.back().first) {
      sorted_.emplace_back(key, line);
      return 0;
    }
    const auto in_run = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                         [](const std::pair<std::uint64_t, std::size_t>& a,
                                            std::uint64_t k) { return a.first < k; });
    if (in_run != sorted_.end() && in_run->first == key) return in_run->second;
    const auto [at, added] = others_.emplace(key, line);
    return added ? 0 : at->second;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::size_t>> sorted_;  // ascending keys
  std::unordered_map<std::uint64_t, std::size_t> others_;
};

// Files one entry of a PO file as apply writes it, or counts or refuses it.
class PoReader {
 public:
  explicit PoReader(PoStrings& out) : out_(out) {}

  void take(const po::Entry& entry) {
    if (entry.obsolete) {
      ++out_.obsolete;
      return;
    }
    const auto refuse = [&](const std::string& why) {
      out_.refused.push_back({entry.line, why});
      out_.labels.emplace(entry.line, entry_label(entry));
    };
    if (entry.msgid_plural) {
      return refuse("plural forms are not used by a slot: the entry is not written");
    }
    std::uint32_t offset = 0;
    std::int16_t length = 0;
    if (!entry_slot(entry, offset, length)) {
      return refuse("msgctxt \"" + entry.msgctxt.value_or("") +
                    "\" does not name a slot (OFFSET$LENGTH), nor does a #: reference "
                    "(TARGET:OFFSET+LENGTH): the entry is not written");
    }
    ++out_.named;
    if (const std::size_t before = seen_.note(offset, length, entry.line); before != 0) {
      return refuse("the slot " + slot_context(offset, length) + " is the slot of line " +
                    std::to_string(before) + " already: the entry is not written");
    }
    if (entry.fuzzy()) {
      ++out_.fuzzy;
      return;
    }
    if (entry.msgstr.empty()) {
      ++out_.untranslated;
      return;
    }
    if (!sorvane::decode_utf8(entry.msgstr, units_)) {
      return refuse("msgstr is not UTF-8: the entry is not written");
    }
    if (entry.msgstr.find('\0') != std::string::npos) {
      return refuse("msgstr holds a NUL character: the entry is not written");
    }
    ++out_.translated;
    out_.labels.emplace(entry.line, entry_label(entry));
    out_.table.entries.push_back({offset, length, entry.msgstr});
    out_.table.entry_lines.push_back(entry.line);
  }

 private:
  PoStrings& out_;
  SeenSlots seen_;
  std::u16string units_;
};

// The problem of a header that names a character set other than UTF-8.
std::optional<po::Problem> charset_problem(const std::optional<po::Entry>& header) {
  if (!header) return std::nullopt;
  const auto type = po::header_field(*header, "Content-Type");
  std::string lower = type.value_or("");
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!type || lower.find("charset=utf-8") != std::string::npos) return std::nullopt;
  return po::Problem{header->line,
                     "the file is not UTF-8 (Content-Type: " + *type + "): save it as UTF-8"};
}

}  // namespace

PoStrings read_strings_po(std::string_view text) {
  return read_strings_po(po::whole_text(text));
}

PoStrings read_strings_po(const po::TextPieces& next) {
  // Read an entry at a time: a file of millions of entries is never held as a catalogue.
  PoStrings out;
  out.table.encoding = sorvane::TextEncoding::utf8;
  std::optional<po::Entry> header;
  PoReader reader(out);
  std::vector<po::Problem> problems =
      po::parse_pieces(next, header, [&reader](po::Entry&& entry) { reader.take(entry); });
  if (problems.empty()) {
    if (auto problem = charset_problem(header)) problems.push_back(std::move(*problem));
  }
  if (!problems.empty()) {
    // The file is not used at all.
    out = PoStrings{};
    out.table.encoding = sorvane::TextEncoding::utf8;
    out.problems = std::move(problems);
  }
  return out;
}

namespace {

// Whether the project writes `flag` itself: every other flag is a team's own, kept by update.
bool own_flag(std::string_view flag) {
  return flag == "fuzzy" || flag.starts_with("max-length:");
}

}  // namespace

bool carries_something(const po::Entry& entry) {
  return !entry.msgstr.empty() || !entry.comments.empty() ||
         std::any_of(entry.flags.begin(), entry.flags.end(),
                     [](const std::string& flag) { return !own_flag(flag); });
}

namespace {

// The team's own flags and comments of `from` on `entry` (a no-c-format flag takes the place of
// the c-format one the project sets).
void keep_teams(const po::Entry& from, po::Entry& entry) {
  entry.comments = from.comments;
  for (const std::string& flag : from.flags) {
    if (own_flag(flag)) continue;
    if (flag == "no-c-format") entry.set_flag("c-format", false);
    entry.set_flag(flag, true);
  }
}

// The move of a catalogue to a new version's slots: first every new text that the old catalogue
// had (exactly), then the changed ones paired with the most similar old source that is gone
// (po_match), then the new catalogue written a slot at a time.
class CatalogUpdate {
 public:
  CatalogUpdate(const po::Catalog& old, UpdateCounts& counts) : old_(old), counts_(counts) {
    // Entries by source text (obsolete ones too: a text that comes back is revived).
    for (const po::Entry& e : old.entries) {
      if (e.msgid_plural) continue;
      by_text_[e.msgid].entries.push_back(&e);
    }
  }

  // Every new slot's text, its old entry where its text is unchanged, and the pairs of changed
  // texts with their old sources.
  void match(std::string_view target, const std::vector<sorvane::ScannedSlot>& slots) {
    target_ = target;
    std::vector<bool> used = same_texts(slots);
    offer_sources(used);
    place_texts();
    pair(match_similar(sources_, texts_));
  }

  // The new slot's entry, with the translation it carries, if any.
  void add_slot(std::size_t i, std::string& out) {
    NewSlot& slot = slots_[i];
    po::Entry entry = slot_entry(target_, slot.offset, slot.length, std::move(slot.text));
    if (const po::Entry* from = fuzzy_from_[i]) {
      entry.msgstr = from->msgstr;
      keep_teams(*from, entry);
      entry.set_flag("fuzzy", true);
      entry.previous_msgid = from->msgid;
      ++counts_.fuzzy;
    } else if (const po::Entry* same = from_[i]) {
      entry.msgstr = same->msgstr;
      keep_teams(*same, entry);
      if (same->fuzzy() && !same->msgstr.empty()) {
        entry.set_flag("fuzzy", true);
        entry.previous_msgid = same->previous_msgid;
        ++counts_.fuzzy;
      } else if (!entry.msgstr.empty()) {
        ++counts_.carried;
      } else {
        ++counts_.fresh;
      }
    } else {
      ++counts_.fresh;
    }
    po::append(out, entry);
  }
  std::size_t slots() const { return slots_.size(); }

  // Translations whose text is gone and that no changed text took, and obsolete entries that
  // stay so.
  void add_gone(std::string& out) {
    for (const po::Entry& e : old_.entries) {
      if (e.msgstr.empty() || e.msgid_plural) continue;
      const Source& source = by_text_.at(e.msgid);
      if (source.there || source.paired) continue;
      po::Entry gone = e;
      if (!gone.obsolete) ++counts_.gone;
      gone.obsolete = true;
      gone.line = 0;
      po::append(out, gone);
    }
  }

 private:
  struct Source {
    std::vector<const po::Entry*> entries;
    bool there = false;   // the new version has this text still
    bool paired = false;  // a changed text took its translation
  };

  // The slots' texts, each with the old entry of the same text (nearest first); which old
  // entries they took.
  std::vector<bool> same_texts(const std::vector<sorvane::ScannedSlot>& slots) {
    std::string utf8;
    slots_.reserve(slots.size());
    std::vector<bool> used(old_.entries.size(), false);
    for (const sorvane::ScannedSlot& slot : slots) {
      if (slot.offset > 0xFFFFFFFFu || !sorvane::encode_utf8(slot.text, utf8)) continue;
      slots_.push_back({static_cast<std::uint32_t>(slot.offset), slot.slot_length, utf8});
      const po::Entry* from = same_text(
          utf8, slot_context(slots_.back().offset, static_cast<std::int16_t>(slot.slot_length)),
          used, place(slots_.size() - 1, slots.size()));
      from_.push_back(from);
      if (from != nullptr) used[index_of(from)] = true;
    }
    return used;
  }

  // The old sources: translated live entries that no unchanged text took.
  void offer_sources(const std::vector<bool>& used) {
    source_of_.assign(old_.entries.size(), kNoMatch);
    for (std::size_t i = 0; i < old_.entries.size(); ++i) {
      const po::Entry& e = old_.entries[i];
      if (used[i] || e.obsolete || e.msgstr.empty() || e.msgid_plural) continue;
      source_of_[i] = sources_.size();
      if (e.msgctxt) source_at_.emplace(*e.msgctxt, sources_.size());
      sources_.push_back({e.msgid, place(i, old_.entries.size()), !by_text_[e.msgid].there});
      source_entries_.push_back(&e);
    }
  }

  bool anchored(std::size_t j) const { return from_[j] != nullptr && !from_[j]->msgstr.empty(); }

  // Each text without a translation of its own, with the sources at its place: between the old
  // entries of its unchanged neighbours (the anchors), or in the same slot.
  void place_texts() {
    std::vector<std::ptrdiff_t> before(slots_.size(), -1);  // the old entry of the last anchor
    std::ptrdiff_t anchor = -1;
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      before[j] = anchor;
      if (anchored(j)) anchor = static_cast<std::ptrdiff_t>(index_of(from_[j]));
    }
    auto after = static_cast<std::ptrdiff_t>(old_.entries.size());
    for (std::size_t j = slots_.size(); j-- > 0;) {
      if (anchored(j)) {
        after = static_cast<std::ptrdiff_t>(index_of(from_[j]));
        continue;
      }
      MatchText text{slots_[j].text, place(j, slots_.size()), {}};
      const auto same_slot = source_at_.find(
          slot_context(slots_[j].offset, static_cast<std::int16_t>(slots_[j].length)));
      if (same_slot != source_at_.end()) text.near.push_back(same_slot->second);
      // A gap wider than this is no place: the neighbours moved apart.
      constexpr std::ptrdiff_t kWidestGap = 16;
      for (std::ptrdiff_t i = before[j] + 1; after - before[j] <= kWidestGap && i < after; ++i) {
        const std::size_t source = source_of_[static_cast<std::size_t>(i)];
        if (source != kNoMatch) text.near.push_back(source);
      }
      texts_.push_back(std::move(text));
      text_slot_.push_back(j);
    }
  }

  // The changed texts' old entries as paired; a changed text in several slots takes in each
  // what one of them was paired with.
  void pair(const std::vector<std::size_t>& pairs) {
    fuzzy_from_.assign(slots_.size(), nullptr);
    std::unordered_map<std::string_view, const po::Entry*> by_changed_text;
    for (std::size_t t = 0; t < texts_.size(); ++t) {
      if (pairs[t] == kNoMatch) continue;
      const po::Entry* from = source_entries_[pairs[t]];
      fuzzy_from_[text_slot_[t]] = from;
      by_text_[from->msgid].paired = true;
      by_changed_text.emplace(texts_[t].text, from);
    }
    for (std::size_t t = 0; t < texts_.size(); ++t) {
      const auto it = by_changed_text.find(texts_[t].text);
      if (pairs[t] == kNoMatch && it != by_changed_text.end()) {
        fuzzy_from_[text_slot_[t]] = it->second;
      }
    }
  }

  std::size_t index_of(const po::Entry* entry) const {
    return static_cast<std::size_t>(entry - old_.entries.data());
  }

  static double place(std::size_t index, std::size_t count) {
    return count > 1 ? static_cast<double>(index) / static_cast<double>(count - 1) : 0;
  }

  // Of entries of one text, the one to carry: a translated live one of the same slot first, then
  // a translated one that is not fuzzy, then any translated one, then any.
  static const po::Entry* best_of(const std::vector<const po::Entry*>& entries,
                                  const std::optional<std::string>& slot) {
    const auto first = [&](auto&& good) -> const po::Entry* {
      for (const po::Entry* e : entries) {
        if (good(*e)) return e;
      }
      return nullptr;
    };
    if (auto e = first([&](const po::Entry& x) {
          return !x.msgstr.empty() && !x.obsolete && x.msgctxt == slot;
        })) {
      return e;
    }
    if (auto e = first([](const po::Entry& x) { return !x.msgstr.empty() && !x.fuzzy(); })) {
      return e;
    }
    if (auto e = first([](const po::Entry& x) { return !x.msgstr.empty(); })) return e;
    return entries.front();
  }

  // The old entry of the new entry's text, if any; the text is marked as still there.
  const po::Entry* same_text(std::string_view text, const std::string& slot,
                             const std::vector<bool>& used, double at) {
    const auto it = by_text_.find(text);
    if (it == by_text_.end()) return nullptr;
    const po::Entry* from = best_of(it->second.entries, slot);
    // A text the old version had in several slots: each slot of it takes the nearest of its
    // entries that is left, so that each stands where it stood.
    if (from->msgctxt != slot) {
      double nearest = 2;
      for (const po::Entry* e : it->second.entries) {
        const std::size_t i = index_of(e);
        const double apart = std::abs(place(i, old_.entries.size()) - at);
        if (!used[i] && !e->obsolete && !e->msgstr.empty() && e->fuzzy() == from->fuzzy() &&
            apart < nearest) {
          from = e;
          nearest = apart;
        }
      }
    }
    if (!from->msgstr.empty()) it->second.there = true;
    return from;
  }

  const po::Catalog& old_;
  UpdateCounts& counts_;
  std::unordered_map<std::string_view, Source> by_text_;
  struct NewSlot {
    std::uint32_t offset;
    std::uint32_t length;
    std::string text;  // UTF-8
  };
  std::string_view target_;
  std::vector<NewSlot> slots_;                    // the new catalogue's, in slot order
  std::vector<const po::Entry*> from_;            // per new entry: the old one of the same text
  std::vector<const po::Entry*> fuzzy_from_;      // per new entry: the old one it changed from
  std::vector<MatchSource> sources_;              // offered to changed texts
  std::vector<const po::Entry*> source_entries_;  // per source
  std::vector<std::size_t> source_of_;            // per old entry: its source, if any
  std::unordered_map<std::string_view, std::size_t> source_at_;  // source by its slot
  std::vector<MatchText> texts_;                                 // the changed texts
  std::vector<std::size_t> text_slot_;                           // per changed text: its slot
};

}  // namespace

std::error_code update_catalog(const po::Catalog& old,
                               const std::vector<sorvane::ScannedSlot>& slots,
                               std::string_view target, UpdateCounts& counts,
                               const ByteSink& sink) {
  counts = UpdateCounts{};
  // Written an entry at a time, the header first, and given on in pieces of about a MiB.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  po::Catalog head;
  head.header = old.header ? old.header : strings_header(target);
  std::string out = po::write(head);
  out.reserve(kPiece + (kPiece >> 2));
  const auto pass_on = [&out, &sink](std::size_t at_least) -> std::error_code {
    if (out.size() < at_least) return {};
    const std::error_code e = sink(out);
    out.clear();
    return e;
  };
  CatalogUpdate update(old, counts);
  update.match(target, slots);
  for (std::size_t i = 0; i < update.slots(); ++i) {
    update.add_slot(i, out);
    if (auto e = pass_on(kPiece)) return e;
  }
  update.add_gone(out);
  return pass_on(0);
}

}  // namespace patchkit
