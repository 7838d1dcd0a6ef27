// Any bytes as a string table: every line is parsed, every accepted text is checked against the
// rules that the run relies on, and the slot image is built for it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sorvane/insertion.h"
#include "sorvane/string_table.h"
#include "sorvane/text_encoding.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);

  // The one-pass framing of plain lines agrees with the general one on every line.
  std::size_t frames = 0;
  for (std::size_t at = 0; at < table.size();) {
    const sorvane::LineSpan span = sorvane::find_line(table, at);
    const std::string_view line = table.substr(at, span.end - at);
    check(span.plain ==
          (line.find('@') == std::string_view::npos && line.find('\0') == std::string_view::npos));
    const auto general = sorvane::frame_string_line(line);
    const auto fast = sorvane::frame_line(line, span.plain);
    check(fast.has_value() == general.has_value());
    if (general) {
      check(fast->offset == general->offset && fast->slot_length == general->slot_length &&
            fast->escaped_text == general->escaped_text);
      ++frames;
    }
    at = span.next;
  }

  // Finding the lines of the whole table at once gives the same spans.
  std::vector<sorvane::LineSpan> lines;
  std::size_t at = sorvane::find_lines(table, 0, lines);
  check(sorvane::find_line(table, at).end == table.size());
  at = 0;
  for (const sorvane::LineSpan& got : lines) {
    const sorvane::LineSpan want = sorvane::find_line(table, at);
    check(got.end == want.end && got.next == want.next && got.plain == want.plain);
    at = got.next;
  }

  std::size_t entries = 0;
  std::vector<std::uint8_t> slot;
  std::u16string units;
  std::string utf8;
  sorvane::StringTableReader reader(table);
  for (sorvane::StringEntry entry; reader.next(entry);) {
    ++entries;
    check(entry.text.find('\0') == std::string::npos);
    check(sorvane::unescape_text(sorvane::escape_text(entry.text)) == entry.text);
    // UTF-8 that decodes encodes back to the same bytes, and a cut never splits a pair.
    if (sorvane::decode_utf8(entry.text, units)) {
      check(sorvane::encode_utf8(units, utf8) && utf8 == entry.text);
      const std::size_t kept = sorvane::cut_units(units, units.size() / 2);
      check(sorvane::encode_utf8(std::u16string_view(units).substr(0, kept), utf8));
    }
    if (entry.slot_length >= 0 && entry.slot_length <= sorvane::kMaxSlotLength) {
      const std::string_view cut =
          std::string_view(entry.text).substr(0, static_cast<std::size_t>(entry.slot_length));
      slot.assign(2 * static_cast<std::size_t>(entry.slot_length), 0xAA);
      sorvane::build_slot_image(cut, entry.slot_length, (size & 1) != 0, slot.data());
    }
  }
  check(frames == entries);

  // The escapes on raw bytes too, NULs included.
  const std::string escaped = sorvane::escape_text(table);
  check(escaped.find('\0') == std::string::npos);
  check(sorvane::unescape_text(escaped) == table.substr(0, table.find('\0')));
  check(sorvane::unescape_text(table).find('\0') == std::string::npos);
  return 0;
}
