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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "patchkit/project/po.h"
#include "patchkit/project/project_paths.h"
#include "sorvane/slot_scan.h"
#include "sorvane/table_check.h"

namespace patchkit {

// Whether a project's strings file is a PO file (its name ends in ".po") rather than a table.
bool is_po_path(std::string_view path);

// "1A0$20": the offset and slot length as a string table writes them.
std::string slot_context(std::uint32_t offset, std::int16_t slot_length);
// Reads a context `slot_context` wrote (upper or lower case digits); false for anything else.
bool read_slot_context(std::string_view context, std::uint32_t& offset, std::int16_t& slot_length);

// The slot as a #: reference names it: "data/ui.bin:1A0+20", the target and the slot with '+'
// for the '$' of a context, which an XLIFF round trip (po2xliff, xliff2po) would escape. Tools
// that drop msgctxt (XLIFF, some editors) keep references: apply finds the slot there too.
std::string slot_reference(std::string_view target, std::uint32_t offset, std::int16_t slot_length);
// Reads the slot of a reference `slot_reference` wrote, or one ending in ":OFFSET$LENGTH" (or
// "%24" for the '$'); false for anything else.
bool read_slot_reference(std::string_view reference, std::uint32_t& offset,
                         std::int16_t& slot_length);

// Whether a text holds printf directives ("%d", "%2$s", "%.1f") and nothing gettext's format
// check would refuse: its entry gets the c-format flag, so that msgfmt --check-format names a
// translation that drops or changes one. "100%" or "50% off" are not directives.
bool holds_c_format(std::string_view text);

// The entry of one slot of `target`, as init writes it (msgstr empty): the limit is in its
// comment, its max-length flag and its keys (msgctxt and the #: reference).
po::Entry slot_entry(std::string_view target, std::uint32_t offset, std::uint32_t slot_length,
                     std::string utf8_text);

// An entry as a message names it: `msgctxt "1A0$20", msgid "Settings for the..."`.
std::string entry_label(const po::Entry& entry);

// Whether `language` is a code the header's Language field holds (de, pt_BR, sr@latin).
bool valid_language(std::string_view language);
// The Plural-Forms of a language gettext's manual lists, or nothing for another one.
std::optional<std::string> plural_forms(std::string_view language);

// The header of a project's PO file for the target `target`, in `language` (may be empty): every
// field msgfmt --check asks for.
po::Entry strings_header(std::string_view target, std::string_view language = {});

// The PO file of every slot for `target`; slots beyond a table's 32-bit offsets are left out and
// counted in `beyond`.
std::string slots_po(const std::vector<sorvane::ScannedSlot>& slots, std::string_view target,
                     std::string_view language, std::size_t& beyond);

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
  std::size_t named = 0;  // live entries whose msgctxt or reference names a slot
  // The label (entry_label) of every entry written or refused, by its line, for messages.
  std::unordered_map<std::size_t, std::string> labels;
};
PoStrings read_strings_po(std::string_view text);
// The same over a text given a piece at a time (po::parse_pieces).
PoStrings read_strings_po(const po::TextPieces& next);

// A project's catalogue moved to the slots of a new version of its target, as msgmerge moves a
// catalogue to a new template, but by the texts rather than by the keys: an entry whose source
// text is there still keeps its translation wherever that text now is (every slot of it); a
// text the old catalogue did not have is paired with the most similar old source at its place
// or, more strictly, anywhere (po_match.h; each old entry once) and takes its translation as
// fuzzy, the old source as its previous msgid (not written until a person clears the flag);
// translations whose text is gone and that no changed text took become obsolete entries; the
// rest are new, untranslated. The team's comments and flags go with the translation (the
// project's own, max-length and fuzzy, are set anew).
struct UpdateCounts {
  std::size_t carried = 0;  // translations carried to their text's slot
  std::size_t fuzzy = 0;    // translations kept as fuzzy: their slot's text changed
  std::size_t fresh = 0;    // slots without a translation
  std::size_t gone = 0;     // translations whose text is gone: obsolete now
};
// `old` needs only the entries of which carries_something: no other is carried. The
// new catalogue's text goes to `sink` in pieces of about a MiB, as it is made; `counts` are
// complete once it is all given.
// Whether an old entry has anything for update to carry: a translation, a comment or a flag of
// the team's.
bool carries_something(const po::Entry& entry);
[[nodiscard]] std::error_code update_catalog(const po::Catalog& old,
                                             const std::vector<sorvane::ScannedSlot>& slots,
                                             std::string_view target, UpdateCounts& counts,
                                             const ByteSink& sink);

}  // namespace patchkit
