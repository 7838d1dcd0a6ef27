// sorvane: writes the texts of a string table into fixed UTF-16 slots of a target file.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/file_bytes.h"
#include "common/platform.h"
#include "common/text_log.h"
#include "sorvane/insertion.h"
#include "sorvane/string_table.h"

using kit::console_print;

namespace {

constexpr int kSuccess = 1;
constexpr int kNotFound = 22;
constexpr int kMissingArguments = 99;

int not_found() {
  console_print("%s%s\n", "Error - ", "Not find file(s)!");
  console_print("%s\n", "Using Quelt <NAME OF THE STRING TABLE> <NAME OF THE FILE>");
  return kNotFound;
}

bool names_same_file(const std::string& a, const std::string& b) {
  const auto first = kit::path_identity(a);
  return first && first == kit::path_identity(b);
}

// Where the first slot that lay past the end of the target begins in the table, and how far the
// slots past the end reach.
struct Deferred {
  std::size_t from = std::string_view::npos;
  std::uint64_t furthest_end = 0;
};

// Writes the slots of the entries of `table` in table order. The first pass logs overlong texts
// to `log` and reports the entries it passes over; the second pass, after the target has grown,
// has no log and says nothing again.
Deferred apply_entries(std::string_view table, bool utf8, bool cyrillic_mapping,
                       sorvane::SlotWriter& writer, kit::TextLog* log) {
  Deferred deferred;
  std::string escaped;
  const auto log_text = [&](std::string_view text) {
    sorvane::escape_text(text, escaped);
    log->write(escaped);
    log->write("\n");
  };
  std::u16string units;
  std::string cut;
  sorvane::StringTableReader reader(table);
  for (sorvane::StringEntry entry; reader.next(entry);) {
    if (log ? !sorvane::accept_slot_length(entry.offset, entry.slot_length)
            : !sorvane::slot_length_in_range(entry.slot_length)) {
      continue;
    }
    const auto slot_length = static_cast<std::size_t>(entry.slot_length);
    if (utf8 && !sorvane::decode_utf8(entry.text, units)) {
      if (log) {
        console_print("Error - Text at offset %08X is not valid UTF-8!\n",
                      static_cast<unsigned>(entry.offset));
      }
      continue;
    }
    // Overlong texts are cut to the slot (UTF-8 ones by code units, never inside a pair) and
    // logged whole, then cut.
    const std::size_t length = utf8 ? units.size() : entry.text.size();
    if (length > slot_length) {
      if (log) log_text(entry.text);
      if (utf8) {
        units.resize(sorvane::cut_units(units, slot_length));
        sorvane::encode_utf8(units, cut);
      } else {
        cut.assign(entry.text, 0, slot_length);
      }
      if (log) log_text(cut);
    }
    if (slot_length == 0) continue;
    std::uint8_t* slot = writer.reserve(entry.offset, 2 * slot_length);
    if (slot == nullptr) {
      if (deferred.from == std::string_view::npos) deferred.from = reader.line_start();
      deferred.furthest_end =
          std::max(deferred.furthest_end, entry.offset + 2 * std::uint64_t{slot_length});
    } else if (utf8) {
      sorvane::build_slot_image(units, entry.slot_length, slot);
    } else {
      sorvane::build_slot_image(length > slot_length ? std::string_view(cut) : entry.text,
                                entry.slot_length, cyrillic_mapping, slot);
    }
  }
  return deferred;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    console_print("%s\n",
                  "Using sorvane.exe <NAME OF THE STRING TABLE> <NAME OF THE FILE> [NOT RUS]");
    return kMissingArguments;
  }
  const std::string table_path = argv[1];
  const std::string target_path = argv[2];
  const bool cyrillic_mapping = argc < 4;

  // The log is created before the inputs are opened, so it must never be one of them.
  const std::string log_path = kit::native_path(sorvane::error_log_path(target_path));
  if (names_same_file(log_path, table_path) || names_same_file(log_path, target_path)) {
    console_print("Error - Error log %s is an input file!\n", log_path.c_str());
    return kNotFound;
  }
  kit::TextLog log = kit::TextLog::create(log_path);
  if (!log) {
    console_print("Error - Cannot create error log %s!\n", log_path.c_str());
    return kNotFound;
  }

  kit::File table = kit::File::open(table_path, kit::FileAccess::read);
  if (!table) return not_found();
  // Opened for reading too where the system allows, so the slots can be patched through a view;
  // a target that allows writing only is still patched, by positioned writes.
  kit::File target = kit::File::open(target_path, kit::FileAccess::read_write);
  if (!target) target = kit::File::open(target_path, kit::FileAccess::write);
  // The table is still open, shared for reading only, so the same file cannot be the target.
  if (!target || kit::same_file(table, target)) return not_found();

  const kit::FileBytes table_bytes = kit::read_whole_file(table);
  if (!table_bytes) {
    console_print("Error - Not enough memory for %s!\n", table_path.c_str());
    return kNotFound;
  }
  table.close();

  // A table that starts with the UTF-8 byte order mark is UTF-8 text: any character, no mapping.
  const bool utf8 = sorvane::is_utf8_table(table_bytes.text());
  const std::string_view table_text = sorvane::table_body(table_bytes.text());
  if (utf8) log.write(sorvane::kUtf8ByteOrderMark);

  sorvane::SlotWriter writer(std::move(target), target_path);
  const Deferred deferred = apply_entries(table_text, utf8, cyrillic_mapping, writer, &log);
  if (deferred.from != std::string_view::npos) {
    // Slots past the target's end: grow it once, then apply the table again from the first such
    // slot on, so that the later slot still wins wherever slots overlap.
    writer.grow(deferred.furthest_end);
    apply_entries(table_text.substr(deferred.from), utf8, cyrillic_mapping, writer, nullptr);
  }
  writer.close();
  log.close();
  return kSuccess;
}
