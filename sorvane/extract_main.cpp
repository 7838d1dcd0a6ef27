// sorvane-extract: reads the texts of a target's UTF-16 slots back into a string table that
// sorvane takes as it is, either for the slots an existing table names or for every run of
// printable code units the target holds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/engine/change_report.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/output_file.h"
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
    "The new table is written whole or not at all, never through a link.\n"
    "Exit codes: 0 done, 22 a file cannot be opened, read or written, or the table does not fit\n"
    "in memory, 99 bad arguments.\n";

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

// The new table, written whole or not at all, its lines ending in CR LF.
class TableOutput {
 public:
  explicit TableOutput(kit::OutputFile file) : file_(std::move(file)) {}
  void line(std::string_view text) {
    buffer_ += text;
    buffer_ += "\r\n";
    if (buffer_.size() >= kFlushSize) flush();
  }
  void write(std::string_view text) { buffer_ += text; }
  // Everything written and renamed over the destination; the first failure otherwise.
  std::error_code commit() {
    flush();
    return failure_ ? failure_ : file_.commit();
  }

 private:
  static constexpr std::size_t kFlushSize = 1 << 20;
  void flush() {
    if (!failure_ && !buffer_.empty()) failure_ = file_.write(buffer_);
    buffer_.clear();
  }
  kit::OutputFile file_;
  std::string buffer_;
  std::error_code failure_;
};

// Writes the line for the slot of `slot_length` code units at `offset`, or reports why not.
void extract_slot(std::span<const std::uint8_t> target, std::uint32_t offset,
                  std::int16_t slot_length, sorvane::TextEncoding encoding, TableOutput& out) {
  std::u16string units;
  std::string text;
  if (!sorvane::read_slot(target, offset, static_cast<std::size_t>(slot_length), units)) {
    console_print("Error - Slot at offset %08X lies outside the file!\n",
                  static_cast<unsigned>(offset));
    return;
  }
  if (!sorvane::encode_table_text(sorvane::slot_text(units), encoding, text)) {
    console_print("Error - Slot at offset %08X holds a character the table cannot express!\n",
                  static_cast<unsigned>(offset));
    return;
  }
  out.line(sorvane::format_string_line(offset, slot_length, text));
}

int io_failure(const std::string& path, const std::error_code& why) {
  console_print("Error - %s!\n", kit::io_failure_text(path, why).c_str());
  return kNotFound;
}

// The new table must be neither one of the inputs nor a link: 0 when it is neither, the exit
// code otherwise.
int refuse_output(const Settings& settings) {
  const std::string& output_path = settings.paths.back();
  for (std::size_t i = 0; i + 1 < settings.paths.size(); ++i) {
    const auto input = kit::path_identity(settings.paths[i]);
    if (input && input == kit::path_identity(output_path)) {
      console_print("Error - New string table %s is an input file!\n", output_path.c_str());
      return kNotFound;
    }
  }
  if (kit::path_kind(output_path) == kit::PathKind::link) {
    console_print("Error - New string table %s is a link!\n", output_path.c_str());
    return kNotFound;
  }
  return 0;
}

// The table whose lines name the slots: 0 when it is read whole, the exit code otherwise.
int read_table(const std::string& table_path, kit::FileBytes& table) {
  const kit::File table_file = kit::File::open(table_path, kit::FileAccess::read);
  if (!table_file) return not_found();
  table = kit::read_whole_file(table_file);
  if (table.why) return io_failure(table_path, table.why);
  if (!table) {
    console_print("Error - Not enough memory for %s!\n", table_path.c_str());
    return kNotFound;
  }
  return 0;
}

// The target, read through a read-only view (none for an empty target) under a shared lock,
// after what a killed insert left is rolled back.
struct Target {
  kit::Target handle;
  std::uint64_t size = 0;
  kit::FileView view;
  std::span<const std::uint8_t> bytes() const {
    return {view.data(), static_cast<std::size_t>(view.size())};
  }
};

// 0 when the target is open and viewed, the exit code otherwise.
int open_target(const std::string& target_path, Target& target) {
  const kit::Target::Opening opening = target.handle.open(target_path, kit::TargetUse::read);
  if (opening.stopped()) {
    console_print("Error - %s!\n", opening.line.c_str());
    return kNotFound;
  }
  if (!opening.line.empty()) console_print("%s\n", opening.line.c_str());
  if (opening.cannot_open()) return not_found();
  std::error_code why;
  target.size = target.handle.file().size(why);
  if (why) return io_failure(target_path, why);
  if (target.size == 0) return 0;
  target.view = kit::FileView::map(target.handle.file(), kit::ViewMode::read_only, why);
  if (!target.view) return io_failure(target_path, why);
  return 0;
}

// A line for every slot the table names, or for every run of text the scan finds.
void write_lines(const Settings& settings, const kit::FileBytes& table,
                 std::span<const std::uint8_t> bytes, TableOutput& out) {
  if (settings.encoding == sorvane::TextEncoding::utf8) out.write(sorvane::kUtf8ByteOrderMark);
  if (settings.scan) {
    for (const sorvane::TextRun& run : sorvane::scan_text_runs(
             bytes, settings.encoding, settings.min_units, settings.odd_offsets)) {
      if (run.offset > UINT32_MAX) {
        console_print("Error - Texts past 4 GiB cannot be named in a string table!\n");
        break;
      }
      extract_slot(bytes, static_cast<std::uint32_t>(run.offset),
                   static_cast<std::int16_t>(run.units), settings.encoding, out);
    }
    return;
  }
  sorvane::StringTableReader lines(sorvane::table_body(table.text()));
  for (sorvane::LineFrame frame; lines.next(frame);) {
    if (!sorvane::accept_slot_length(frame.offset, frame.slot_length)) continue;
    extract_slot(bytes, frame.offset, frame.slot_length, settings.encoding, out);
  }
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
  if (const int refused = refuse_output(settings)) return refused;
  const std::string& output_path = settings.paths.back();
  kit::FileBytes table;
  if (!settings.scan) {
    if (const int failed = read_table(settings.paths[0], table)) return failed;
  }
  const std::string& target_path = settings.paths[settings.scan ? 0 : 1];
  Target target;
  if (const int failed = open_target(target_path, target)) return failed;

  std::error_code why;
  kit::OutputFile output_file = kit::OutputFile::create(output_path, why);
  if (!output_file) {
    console_print("Error - Cannot create %s!\n", output_path.c_str());
    return kNotFound;
  }
  TableOutput out(std::move(output_file));
  write_lines(settings, table, target.bytes(), out);
  // What was read is trusted only if the target did not shrink or fail under the view.
  if (target.view.damaged() || target.handle.file().size(why) != target.size) {
    return io_failure(target_path, why ? why : make_error_code(kit::Fault::file_changed));
  }
  if ((why = out.commit())) return io_failure(output_path, why);
  return kSuccess;
}
