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
  // Written an entry at a time: a file of millions of slots is held once, as text.
  po::Catalog header;
  header.header = strings_header(target);
  std::string text = po::write(header);
  beyond = 0;
  std::string utf8;
  for (const sorvane::ScannedSlot& slot : slots) {
    if (slot.offset > 0xFFFFFFFFu) {
      ++beyond;
      continue;
    }
    if (!sorvane::encode_utf8(slot.text, utf8)) continue;  // the scan never yields a lone half
    po::Entry entry = slot_entry(static_cast<std::uint32_t>(slot.offset), slot.slot_length, utf8);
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

namespace {

// Files one entry of a PO file as apply writes it, or counts or refuses it.
class PoReader {
 public:
  explicit PoReader(PoStrings& out) : out_(out) {}

  void take(const po::Entry& entry) {
    if (entry.obsolete) {
      ++out_.obsolete;
      return;
    }
    const auto refuse = [&](const std::string& why) { out_.refused.push_back({entry.line, why}); };
    if (entry.msgid_plural) {
      return refuse("plural forms are not used by a slot: the entry is not written");
    }
    std::uint32_t offset = 0;
    std::int16_t length = 0;
    if (!entry.msgctxt || !read_slot_context(*entry.msgctxt, offset, length)) {
      return refuse("msgctxt \"" + entry.msgctxt.value_or("") +
                    "\" does not name a slot (OFFSET$LENGTH): the entry is not written");
    }
    if (auto [at, added] = seen_.emplace(*entry.msgctxt, entry.line); !added) {
      return refuse("msgctxt \"" + *entry.msgctxt + "\" is the slot of line " +
                    std::to_string(at->second) + " already: the entry is not written");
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
    out_.table.entries.push_back({offset, length, entry.msgstr});
    out_.table.entry_lines.push_back(entry.line);
  }

 private:
  PoStrings& out_;
  std::unordered_map<std::string, std::size_t> seen_;  // context: line of its entry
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
  // Read an entry at a time: a file of millions of entries is never held as a catalogue.
  PoStrings out;
  out.table.encoding = sorvane::TextEncoding::utf8;
  std::optional<po::Entry> header;
  PoReader reader(out);
  std::vector<po::Problem> problems =
      po::parse_each(text, header, [&reader](po::Entry&& entry) { reader.take(entry); });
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

// The move of a catalogue to a new version's slots, a slot at a time, the text written as it
// goes.
class CatalogUpdate {
 public:
  CatalogUpdate(const po::Catalog& old, UpdateCounts& counts) : old_(old), counts_(counts) {
    // Translated entries by source text (obsolete ones too: a text that comes back is revived),
    // and every live one by its slot.
    for (const po::Entry& e : old.entries) {
      if (e.msgstr.empty() || e.msgid_plural) continue;
      by_text_[e.msgid].entries.push_back(&e);
      if (!e.obsolete && e.msgctxt) by_slot_.emplace(*e.msgctxt, &e);
    }
  }

  // The new slot's entry, with the translation it carries, if any.
  void add_slot(po::Entry entry, std::string& out) {
    if (const po::Entry* from = same_text(entry)) {
      entry.msgstr = from->msgstr;
      entry.comments = from->comments;
      if (from->fuzzy()) {
        entry.set_flag("fuzzy", true);
        entry.previous_msgid = from->previous_msgid;
        ++counts_.fuzzy;
      } else {
        ++counts_.carried;
      }
      used_[from] = true;
    } else if (auto it = by_slot_.find(*entry.msgctxt); it != by_slot_.end()) {
      const po::Entry& was = *it->second;
      entry.msgstr = was.msgstr;
      entry.comments = was.comments;
      entry.set_flag("fuzzy", true);
      entry.previous_msgid = was.msgid;
      used_[&was] = true;
      ++counts_.fuzzy;
    } else {
      ++counts_.fresh;
    }
    po::append(out, entry);
  }

  // Translations nobody took whose text is gone, and obsolete entries that stay so.
  void add_gone(std::string& out) {
    for (const po::Entry& e : old_.entries) {
      if (used_.contains(&e) || e.msgstr.empty()) continue;
      if (const auto it = by_text_.find(e.msgid); it != by_text_.end() && it->second.there) {
        continue;
      }
      po::Entry gone = e;
      if (!gone.obsolete) ++counts_.gone;
      gone.obsolete = true;
      gone.line = 0;
      po::append(out, gone);
    }
  }

 private:
  // The translated entry of the new entry's text: the one of the same slot first, then one
  // that is not fuzzy, then any; the text is marked as still there.
  const po::Entry* same_text(const po::Entry& entry) {
    const auto it = by_text_.find(entry.msgid);
    if (it == by_text_.end()) return nullptr;
    it->second.there = true;
    const std::vector<const po::Entry*>& entries = it->second.entries;
    const po::Entry* from = nullptr;
    for (const po::Entry* e : entries) {
      if (e->msgctxt == entry.msgctxt && !e->obsolete) from = e;
    }
    for (const po::Entry* e : entries) {
      if (from == nullptr && !e->fuzzy()) from = e;
    }
    return from != nullptr ? from : entries.front();
  }

  struct Source {
    std::vector<const po::Entry*> entries;
    bool there = false;  // the new version has this text still
  };
  const po::Catalog& old_;
  UpdateCounts& counts_;
  std::unordered_map<std::string_view, Source> by_text_;
  std::unordered_map<std::string_view, const po::Entry*> by_slot_;
  std::unordered_map<const po::Entry*, bool> used_;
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
  std::string utf8;
  for (const sorvane::ScannedSlot& slot : slots) {
    if (slot.offset > 0xFFFFFFFFu || !sorvane::encode_utf8(slot.text, utf8)) continue;
    update.add_slot(slot_entry(static_cast<std::uint32_t>(slot.offset), slot.slot_length, utf8),
                    out);
    if (auto e = pass_on(kPiece)) return e;
  }
  update.add_gone(out);
  return pass_on(0);
}

}  // namespace patchkit
