// gettext's PO files: a reader and a writer of the catalogue text, as msgcat, msgmerge, Poedit and
// polib write and read it. Pure: text in, entries out, and back.
//
//   # translator comment          comments, each kind kept in its order
//   #. extracted comment
//   #: reference
//   #, fuzzy, max-length:8        flags
//   #| msgctxt "previous context" the source before it changed (msgmerge)
//   #| msgid "previous source"
//   msgctxt "0$8"
//   msgid "File"
//   msgstr "Datei"
//
//   #~ msgctxt "40$8"             an obsolete entry: every line of it after "#~"
//   #~ msgid "Quit"
//   #~ msgstr "Ende"
//
// A string may be continued over several lines of "..." (the parts are joined); the escapes are
// C's (\n \t \" \\ \a \b \f \v \r \? \', octal and \x). Entries are separated by blank lines, or
// simply by the comment or keyword that starts the next. The entry whose msgid is empty and that
// has no context is the header. Lines may end in LF or CR LF; a UTF-8 byte order mark before the
// first line is passed over.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patchkit::po {

struct Entry {
  std::vector<std::string> comments;   // "# ..." (the text after "#" and one space)
  std::vector<std::string> extracted;  // "#. ..."
  std::vector<std::string> references;
  std::vector<std::string> flags;  // "#, a, b" gives "a" and "b"
  std::optional<std::string> previous_msgctxt;
  std::optional<std::string> previous_msgid;
  std::optional<std::string> msgctxt;
  std::string msgid;
  std::optional<std::string> msgid_plural;  // a plural entry: its msgstr[N] in `plural_msgstr`
  std::string msgstr;
  std::vector<std::string> plural_msgstr;
  bool obsolete = false;
  std::size_t line = 0;  // 1-based line of its msgid in the text read; 0 for a new entry

  bool has_flag(std::string_view flag) const;
  bool fuzzy() const { return has_flag("fuzzy"); }
  void set_flag(std::string_view flag, bool on);
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Catalog {
  std::optional<Entry> header;  // msgid "" without msgctxt
  std::vector<Entry> entries;   // in the order of the text, obsolete ones included
};

struct Problem {
  std::size_t line = 0;  // 1-based
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// Reads a catalogue. Returns every problem of syntax found (none for a good file); `out` holds
// every entry that could be read whole.
std::vector<Problem> parse(std::string_view text, Catalog& out);
// The same, an entry at a time: the header entry goes to `header`, every other entry read whole
// to `take`, in order, so that a catalogue of millions of entries need not be held.
using EntryTaker = std::function<void(Entry&& entry)>;
std::vector<Problem> parse_each(std::string_view text, std::optional<Entry>& header,
                                const EntryTaker& take);
// The same over a text given a piece at a time, so that a catalogue of hundreds of MB need not
// be held as text either: `next` gives the next piece (a line may go on over pieces), empty at
// the end. A piece stays valid until the next is asked for.
using TextPieces = std::function<std::string_view()>;
// `text` as pieces: the whole of it, then the end. Valid while `text` is.
TextPieces whole_text(std::string_view text);
std::vector<Problem> parse_pieces(const TextPieces& next, std::optional<Entry>& header,
                                  const EntryTaker& take);

// The catalogue as text: the header first, then every entry in order, a blank line between
// them; strings holding a line feed before their end are written one line per part, as gettext
// writes them.
std::string write(const Catalog& catalog);
// One entry as `write` puts it after `out` (a blank line first when `out` is not empty): a long
// catalogue written an entry at a time.
void append(std::string& out, const Entry& entry);

// `value` between double quotes with the escapes gettext writes.
[[nodiscard]] std::string quoted(std::string_view value);

// The value of the header field `name` ("Content-Type"), or nothing.
[[nodiscard]] std::optional<std::string> header_field(const Entry& header, std::string_view name);

}  // namespace patchkit::po
