// sorvane-extract: reads the texts of a target's UTF-16 slots back into a string table that
// sorvane takes as it is, either for the slots an existing table names or for every run of
// printable code units the target holds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/file_bytes.h"
#include "common/platform.h"
#include "common/text_log.h"
#include "sorvane/extraction.h"
#include "sorvane/insertion.h"
#include "sorvane/string_table.h"

using kit::console_print;

namespace {

constexpr int kSuccess = 0;
constexpr int kNotFound = 22;
constexpr int kBadArguments = 99;

constexpr const char* kUsage =
    "Using sorvane-extract [--no-cyrillic | --utf8] <NAME OF THE STRING TABLE> <NAME OF THE FILE> "
    "<NEW STRING TABLE>\n"
    "      sorvane-extract --scan [--min <UNITS>] [--odd] [--no-cyrillic | --utf8] <NAME OF THE "
    "FILE> "
    "<NEW STRING TABLE>\n";

constexpr const char* kHelp =
    "Writes the texts of a file's UTF-16 slots into a string table that sorvane inserts as it is.\n"
    "\n"
    "With a string table: reads the slot of every line of the table from the file.\n"
    "With --scan: finds every run of at least --min printable code units (default 4) at even byte\n"
    "offsets, and with --odd at odd ones too, and writes a line for each.\n"
    "\n"
    "  --no-cyrillic  U+0410..U+044F are not turned back into Windows-1251 letters (for tables\n"
    "                 inserted with the third argument)\n"
    "  --utf8         writes a UTF-8 table (with its byte order mark): every character can come\n"
    "                 back\n"
    "\n"
    "Trailing spaces and anything from the first U+0000 on are not part of a text. A slot that\n"
    "holds a character the table cannot express is reported and left out.\n"
    "Exit codes: 0 done, 22 a file cannot be opened or created or the table does not fit in\n"
    "memory, 99 bad arguments.\n";

struct Settings {
  bool scan = false;
  bool odd_offsets = false;
  std::size_t min_units = 4;
  sorvane::TextEncoding encoding = sorvane::TextEncoding::cyrillic;
  std::vector<std::string> paths;
};

bool parse_arguments(int argc, char** argv, Settings& settings) {
  bool utf8 = false;
  bool no_cyrillic = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--scan") {
      settings.scan = true;
    } else if (arg == "--odd") {
      settings.odd_offsets = true;
    } else if (arg == "--utf8") {
      utf8 = true;
    } else if (arg == "--no-cyrillic") {
      no_cyrillic = true;
    } else if (arg == "--min" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || value < 1 || value > sorvane::kMaxSlotLength) return false;
      settings.min_units = value;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      settings.paths.emplace_back(arg);
    }
  }
  if (utf8 && no_cyrillic) return false;
  if (utf8) settings.encoding = sorvane::TextEncoding::utf8;
  if (no_cyrillic) settings.encoding = sorvane::TextEncoding::single_byte;
  return settings.paths.size() == (settings.scan ? 2u : 3u);
}

int not_found() {
  console_print("%s%s\n", "Error - ", "Not find file(s)!");
  return kNotFound;
}

// Writes the line for the slot of `slot_length` code units at `offset`, or reports why not.
void extract_slot(sorvane::SlotReader& reader, std::uint32_t offset, std::int16_t slot_length,
                  sorvane::TextEncoding encoding, kit::TextLog& out) {
  std::u16string units;
  std::string text;
  if (!reader.read(offset, static_cast<std::size_t>(slot_length), units)) {
    console_print("Error - Slot at offset %08X lies outside the file!\n",
                  static_cast<unsigned>(offset));
    return;
  }
  if (!sorvane::encode_table_text(sorvane::slot_text(units), encoding, text)) {
    console_print("Error - Slot at offset %08X holds a character the table cannot express!\n",
                  static_cast<unsigned>(offset));
    return;
  }
  out.write(sorvane::format_string_line(offset, slot_length, text));
  out.write("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    console_print("%s\n%s", kUsage, kHelp);
    return kSuccess;
  }
  Settings settings;
  if (!parse_arguments(argc, argv, settings)) {
    console_print("%s", kUsage);
    return kBadArguments;
  }
  const std::string& output_path = settings.paths.back();
  for (std::size_t i = 0; i + 1 < settings.paths.size(); ++i) {
    const auto input = kit::path_identity(settings.paths[i]);
    if (input && input == kit::path_identity(output_path)) {
      console_print("Error - New string table %s is an input file!\n", output_path.c_str());
      return kNotFound;
    }
  }

  // The slots to read: a table's lines, or the runs the scan finds.
  kit::FileBytes table;
  if (!settings.scan) {
    const kit::File table_file = kit::File::open(settings.paths[0], kit::FileAccess::read);
    if (!table_file) return not_found();
    table = kit::read_whole_file(table_file);
    if (!table) {
      console_print("Error - Not enough memory for %s!\n", settings.paths[0].c_str());
      return kNotFound;
    }
  }
  const kit::File target =
      kit::File::open(settings.paths[settings.scan ? 0 : 1], kit::FileAccess::read);
  if (!target) return not_found();

  kit::TextLog out = kit::TextLog::create(output_path);
  if (!out) {
    console_print("Error - Cannot create %s!\n", output_path.c_str());
    return kNotFound;
  }
  if (settings.encoding == sorvane::TextEncoding::utf8) out.write(sorvane::kUtf8ByteOrderMark);

  sorvane::SlotReader reader(target);
  if (settings.scan) {
    for (const sorvane::TextRun& run : sorvane::scan_text_runs(
             target, settings.encoding, settings.min_units, settings.odd_offsets)) {
      if (run.offset > UINT32_MAX) {
        console_print("Error - Texts past 4 GiB cannot be named in a string table!\n");
        break;
      }
      extract_slot(reader, static_cast<std::uint32_t>(run.offset),
                   static_cast<std::int16_t>(run.units), settings.encoding, out);
    }
  } else {
    sorvane::StringTableReader lines(sorvane::table_body(table.text()));
    for (sorvane::LineFrame frame; lines.next(frame);) {
      if (!sorvane::accept_slot_length(frame.offset, frame.slot_length)) continue;
      extract_slot(reader, frame.offset, frame.slot_length, settings.encoding, out);
    }
  }
  out.close();
  return kSuccess;
}
