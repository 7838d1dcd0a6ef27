#include "patchkit/project_strings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <unordered_map>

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

po::Entry slot_entry(std::uint32_t offset, std::uint32_t slot_length, std::string utf8_text) {
  po::Entry entry;
  const std::string units = std::to_string(slot_length);
  entry.extracted.push_back("slot of " + units + " UTF-16 units");
  entry.flags.push_back("max-length:" + units);
  entry.msgctxt = slot_context(offset, static_cast<std::int16_t>(slot_length));
  entry.msgid = std::move(utf8_text);
  return entry;
}

po::Entry strings_header(std::string_view target) {
  po::Entry header;
  header.msgstr = "Project-Id-Version: " + std::string(target) +
                  "\n"
                  "MIME-Version: 1.0\n"
                  "Content-Type: text/plain; charset=UTF-8\n"
                  "Content-Transfer-Encoding: 8bit\n"
                  "X-Generator: patchkit\n";
  return header;
}

std::string slots_po(const std::vector<sorvane::ScannedSlot>& slots, std::string_view target,
                     std::size_t& beyond) {
  po::Catalog catalog;
  catalog.header = strings_header(target);
  beyond = 0;
  std::string utf8;
  for (const sorvane::ScannedSlot& slot : slots) {
    if (slot.offset > 0xFFFFFFFFu) {
      ++beyond;
      continue;
    }
    if (!sorvane::encode_utf8(slot.text, utf8)) continue;  // the scan never yields a lone half
    catalog.entries.push_back(
        slot_entry(static_cast<std::uint32_t>(slot.offset), slot.slot_length, utf8));
  }
  return po::write(catalog);
}

namespace {

// A header that names another character set than UTF-8: the problem that stops the file.
std::optional<po::Problem> charset_problem(const po::Entry& header) {
  const auto type = po::header_field(header, "Content-Type");
  std::string lower = type.value_or("");
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!type || lower.find("charset=utf-8") != std::string::npos) return std::nullopt;
  return po::Problem{header.line,
                     "the file is not UTF-8 (Content-Type: " + *type + "): save it as UTF-8"};
}

// One live entry of the file: counted, refused, or taken into `out.table`. `seen` holds the
// contexts of the entries before it (with their lines).
void read_strings_entry(const po::Entry& entry, std::unordered_map<std::string, std::size_t>& seen,
                        PoStrings& out) {
  const auto refuse = [&](const std::string& why) { out.refused.push_back({entry.line, why}); };
  if (entry.msgid_plural) {
    return refuse("plural forms are not used by a slot: the entry is not written");
  }
  std::uint32_t offset = 0;
  std::int16_t length = 0;
  if (!entry.msgctxt || !read_slot_context(*entry.msgctxt, offset, length)) {
    return refuse("msgctxt \"" + entry.msgctxt.value_or("") +
                  "\" does not name a slot (OFFSET$LENGTH): the entry is not written");
  }
  if (auto [at, added] = seen.emplace(*entry.msgctxt, entry.line); !added) {
    return refuse("msgctxt \"" + *entry.msgctxt + "\" is the slot of line " +
                  std::to_string(at->second) + " already: the entry is not written");
  }
  if (entry.fuzzy()) {
    ++out.fuzzy;
    return;
  }
  if (entry.msgstr.empty()) {
    ++out.untranslated;
    return;
  }
  if (std::u16string units; !sorvane::decode_utf8(entry.msgstr, units)) {
    return refuse("msgstr is not UTF-8: the entry is not written");
  }
  if (entry.msgstr.find('\0') != std::string::npos) {
    return refuse("msgstr holds a NUL character: the entry is not written");
  }
  ++out.translated;
  out.table.entries.push_back({offset, length, entry.msgstr});
  out.table.entry_lines.push_back(entry.line);
}

}  // namespace

PoStrings read_strings_po(std::string_view text) {
  PoStrings out;
  out.table.encoding = sorvane::TextEncoding::utf8;
  po::Catalog catalog;
  out.problems = po::parse(text, catalog);
  if (!out.problems.empty()) return out;
  if (catalog.header) {
    if (auto problem = charset_problem(*catalog.header)) {
      out.problems.push_back(std::move(*problem));
      return out;
    }
  }
  std::unordered_map<std::string, std::size_t> seen;  // context: line of its entry
  for (const po::Entry& entry : catalog.entries) {
    if (entry.obsolete) {
      ++out.obsolete;
    } else {
      read_strings_entry(entry, seen, out);
    }
  }
  return out;
}

namespace {

// The old catalogue's entries: translated ones by source text (obsolete ones too: a text that
// comes back is revived), and every live entry by its slot; those a new slot took.
struct OldEntries {
  std::unordered_map<std::string, std::vector<const po::Entry*>> by_text;
  std::unordered_map<std::string, const po::Entry*> by_slot;
  std::unordered_map<const po::Entry*, bool> used;

  explicit OldEntries(const po::Catalog& old) {
    for (const po::Entry& e : old.entries) {
      if (!e.msgstr.empty() && !e.msgid_plural) by_text[e.msgid].push_back(&e);
      if (!e.obsolete && e.msgctxt) by_slot.emplace(*e.msgctxt, &e);
    }
  }
};

// Among the translated entries of the text of `entry`, the one its slot takes: the entry of the
// same slot first, then one that is not fuzzy, then any.
const po::Entry* same_text_translation(const std::vector<const po::Entry*>& same_text,
                                       const po::Entry& entry) {
  const po::Entry* from = nullptr;
  for (const po::Entry* e : same_text) {
    if (e->msgctxt == entry.msgctxt && !e->obsolete) from = e;
  }
  for (const po::Entry* e : same_text) {
    if (from == nullptr && !e->fuzzy()) from = e;
  }
  return from != nullptr ? from : same_text.front();
}

// The translation the new entry of a slot takes from the old catalogue: one of the same text as
// it was (fuzzy stays fuzzy), else its slot's translation of another text, as fuzzy.
void carry_translation(po::Entry& entry, OldEntries& old, UpdateCounts& counts) {
  if (auto it = old.by_text.find(entry.msgid); it != old.by_text.end()) {
    const po::Entry& from = *same_text_translation(it->second, entry);
    entry.msgstr = from.msgstr;
    entry.comments = from.comments;
    if (from.fuzzy()) {
      entry.set_flag("fuzzy", true);
      entry.previous_msgid = from.previous_msgid;
      ++counts.fuzzy;
    } else {
      ++counts.carried;
    }
    old.used[&from] = true;
  } else if (auto slot = old.by_slot.find(*entry.msgctxt); slot != old.by_slot.end() &&
                                                           !slot->second->msgstr.empty() &&
                                                           !slot->second->msgid_plural) {
    const po::Entry& was = *slot->second;
    entry.msgstr = was.msgstr;
    entry.comments = was.comments;
    entry.set_flag("fuzzy", true);
    entry.previous_msgid = was.msgid;
    old.used[&was] = true;
    ++counts.fuzzy;
  } else {
    ++counts.fresh;
  }
}

}  // namespace

po::Catalog update_catalog(const po::Catalog& old, const std::vector<sorvane::ScannedSlot>& slots,
                           std::string_view target, UpdateCounts& counts) {
  counts = UpdateCounts{};
  po::Catalog out;
  out.header = old.header ? old.header : strings_header(target);
  OldEntries entries(old);
  std::unordered_map<std::string, bool> texts_now;
  std::string utf8;
  for (const sorvane::ScannedSlot& slot : slots) {
    if (slot.offset > 0xFFFFFFFFu || !sorvane::encode_utf8(slot.text, utf8)) continue;
    po::Entry entry = slot_entry(static_cast<std::uint32_t>(slot.offset), slot.slot_length, utf8);
    texts_now[utf8] = true;
    carry_translation(entry, entries, counts);
    out.entries.push_back(std::move(entry));
  }
  // Translations nobody took whose text is gone, and obsolete entries that stay so.
  for (const po::Entry& e : old.entries) {
    if (entries.used.contains(&e) || e.msgstr.empty() || texts_now.contains(e.msgid)) continue;
    po::Entry gone = e;
    if (!gone.obsolete) ++counts.gone;
    gone.obsolete = true;
    gone.line = 0;
    out.entries.push_back(std::move(gone));
  }
  return out;
}

}  // namespace patchkit
