// A project's strings as a PO file: one entry per slot of the target, its context the slot as a
// string table names it ("1A0$20"), its msgid the original text, its msgstr the translation.
//
//   #. slot of 32 UTF-16 units
//   #, max-length:32
//   msgctxt "1A0$20"
//   msgid "Settings"
//   msgstr "Einstellungen"
//
// What `project apply` writes: every entry whose msgstr is not empty and that is not fuzzy, in
// the order of the file; every other slot keeps (or gets back) its original text. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "patchkit/po.h"
#include "patchkit/project_paths.h"
#include "sorvane/slot_scan.h"
#include "sorvane/table_check.h"

namespace patchkit {

// Whether a project's strings file is a PO file (its name ends in ".po") rather than a table.
bool is_po_path(std::string_view path);

// "1A0$20": the offset and slot length as a string table writes them.
std::string slot_context(std::uint32_t offset, std::int16_t slot_length);
// Reads a context `slot_context` wrote (upper or lower case digits); false for anything else.
bool read_slot_context(std::string_view context, std::uint32_t& offset, std::int16_t& slot_length);

// The entry of one slot, as init writes it (msgstr empty).
po::Entry slot_entry(std::uint32_t offset, std::uint32_t slot_length, std::string utf8_text);

// The header of a project's PO file for the target `target`.
po::Entry strings_header(std::string_view target);

// The PO file of every slot for `target`; slots beyond a table's 32-bit offsets are left out and
// counted in `beyond`.
std::string slots_po(const std::vector<sorvane::ScannedSlot>& slots, std::string_view target,
                     std::size_t& beyond);

// A project's PO file read for apply and check.
struct PoStrings {
  // The entries apply writes, as a UTF-8 strict table (their lines the msgid lines of the file).
  sorvane::StrictTable table;
  std::vector<po::Problem> problems;  // syntax problems: the file is not used at all
  std::vector<po::Problem> refused;   // entries that are never written (plural forms, a context
                                      // that names no slot); the rest goes on
  std::size_t translated = 0;
  std::size_t untranslated = 0;
  std::size_t fuzzy = 0;
  std::size_t obsolete = 0;
};
PoStrings read_strings_po(std::string_view text);

// A project's catalogue moved to the slots of a new version of its target, as msgmerge moves a
// catalogue to a new template: an entry whose source text is there still keeps its translation
// wherever that text now is; a translated slot whose text changed keeps its translation as
// fuzzy, the old source as its previous msgid (not written until a person clears the flag);
// translations whose text is gone become obsolete entries; the rest are new, untranslated.
struct UpdateCounts {
  std::size_t carried = 0;  // translations carried to their text's slot
  std::size_t fuzzy = 0;    // translations kept as fuzzy: their slot's text changed
  std::size_t fresh = 0;    // slots without a translation
  std::size_t gone = 0;     // translations whose text is gone: obsolete now
};
// `old` needs only the entries with a translation (msgstr not empty): no other is carried. The
// new catalogue's text goes to `sink` in pieces of about a MiB, as it is made; `counts` are
// complete once it is all given.
[[nodiscard]] std::error_code update_catalog(const po::Catalog& old,
                                             const std::vector<sorvane::ScannedSlot>& slots,
                                             std::string_view target, UpdateCounts& counts,
                                             const ByteSink& sink);

}  // namespace patchkit
