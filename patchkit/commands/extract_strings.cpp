// patchkit extract strings TARGET NEW_TABLE: the texts of a target's UTF-16 slots as a UTF-8
// string table that `sorvane` and `patchkit insert strings` take as it is, for the slots a table
// names (--table) or for the slots the translator's scan finds (--scan).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/output_file.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "sorvane/extraction.h"
#include "sorvane/insertion.h"
#include "sorvane/slot_scan.h"
#include "sorvane/string_table.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

using sorvane::with_thousands;

int fail(const std::string& message) {
  return report_failure("extract strings", message);
}

// The new table's bytes, and what the run has to say about the slots it left out.
struct Extraction {
  std::string bytes{sorvane::kUtf8ByteOrderMark};
  std::uint64_t texts = 0;
  std::uint64_t left_out = 0;

  void line(std::uint32_t offset, std::int16_t slot_length, std::u16string_view units) {
    if (!sorvane::encode_utf8(units, text_)) {
      // An unpaired surrogate: UTF-8 cannot hold it.
      kit::console_print("slot at %08X holds a character UTF-8 cannot express: left out\n",
                         static_cast<unsigned>(offset));
      ++left_out;
      return;
    }
    bytes += sorvane::format_string_line(offset, slot_length, text_);
    bytes += "\r\n";
    ++texts;
  }

 private:
  std::string text_;
};

// The slots an existing table names, read strictly; lines that yield nothing are reported.
bool extract_named(const ExtractStringsOptions& options, std::span<const std::uint8_t> target,
                   Extraction& out) {
  std::error_code why;
  const kit::File file = kit::File::open(options.table, kit::FileAccess::read, why);
  if (!file) {
    fail("cannot open the table " + kit::io_failure_text(options.table, why));
    return false;
  }
  const kit::FileBytes bytes = kit::read_whole_file(file);
  if (bytes.why) {
    fail("cannot read the table " + kit::io_failure_text(options.table, bytes.why));
    return false;
  }
  if (!bytes) {
    fail("the table " + options.table + " does not fit in memory");
    return false;
  }
  const sorvane::StrictTable table = sorvane::read_table_strict(bytes.text());
  for (const auto& problem : table.problems) {
    kit::console_print("%s\n", sorvane::format_finding(options.table, problem).c_str());
  }
  std::vector<std::size_t> lines;
  for (const auto& problem : table.problems) lines.push_back(problem.line);
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  out.left_out += lines.size();
  std::u16string units;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const sorvane::StringEntry& entry = table.entries[i];
    if (!sorvane::read_slot(target, entry.offset, static_cast<std::size_t>(entry.slot_length),
                            units)) {
      kit::console_print("%s:%s: the slot at %08X lies outside %s: left out\n",
                         options.table.c_str(), std::to_string(table.entry_lines[i]).c_str(),
                         static_cast<unsigned>(entry.offset), options.target.c_str());
      ++out.left_out;
      continue;
    }
    out.line(entry.offset, entry.slot_length, sorvane::slot_text(units));
  }
  return true;
}

// The slots the translator's scan finds, read in pieces so that a large target is never held
// in memory whole.
void extract_scanned(const ExtractStringsOptions& options, std::uint32_t scripts,
                     kit::FileView& view, Extraction& out) {
  sorvane::SlotScanOptions scan;
  scan.min_units = options.min_units;
  scan.odd_offsets = options.odd;
  scan.scripts = scripts;
  sorvane::SlotScanner scanner(scan);
  constexpr std::uint64_t kStep = std::uint64_t{64} << 20;
  for (std::uint64_t at = 0; at < view.size(); at += kStep) {
    const std::uint64_t size = std::min(kStep, view.size() - at);
    scanner.feed({view.data() + at, static_cast<std::size_t>(size)});
    view.trim(at, size);
  }
  for (const sorvane::ScannedSlot& slot : scanner.finish()) {
    if (slot.offset > UINT32_MAX) {
      kit::console_print(
          "texts from byte %s on cannot be named in a string table (offsets end at 4 GiB): left "
          "out\n",
          with_thousands(slot.offset).c_str());
      ++out.left_out;
      break;
    }
    out.line(static_cast<std::uint32_t>(slot.offset), static_cast<std::int16_t>(slot.slot_length),
             slot.text);
  }
}

// The reason when options that exclude each other are given together.
std::string refused_options(const ExtractStringsOptions& options) {
  if (!options.table.empty() && options.scan) return "--table and --scan exclude each other";
  if (!options.table.empty() &&
      (options.odd || !options.scripts.empty() || options.min_units != 4)) {
    return "--min, --odd and --script go with --scan";
  }
  return {};
}

// The new table is written whole beside its name, never through a link, never over an input:
// the reason when the output is one of those.
std::string refused_output(const ExtractStringsOptions& options) {
  if (kit::path_kind(options.output) == kit::PathKind::link) {
    return options.output + " is a link: the new table is never written through one";
  }
  if (kit::path_kind(options.output) == kit::PathKind::folder) {
    return options.output + " is a folder, not a table";
  }
  const auto output_identity = kit::path_identity(options.output);
  for (const std::string* input : {&options.target, &options.table}) {
    if (!input->empty() && output_identity && kit::path_identity(*input) == output_identity) {
      return options.output + " is an input of this run: the new table needs a name of its own";
    }
  }
  return {};
}

// The new table written, unless one there already holds it, or holds someone's work (kept
// unless --force).
int write_table(const ExtractStringsOptions& options, const Extraction& out) {
  const std::string summary = plural(out.texts, "text", "texts") + " extracted, " +
                              with_thousands(out.left_out) + " left out";
  const bool warnings = out.left_out > 0;
  std::error_code why;
  if (kit::path_kind(options.output) == kit::PathKind::file) {
    const kit::File existing = kit::File::open(options.output, kit::FileAccess::read, why);
    if (!existing) {
      return fail("cannot read the existing " + kit::io_failure_text(options.output, why));
    }
    const kit::FileBytes old = kit::read_whole_file(existing);
    if (old && old.text() == out.bytes) {
      print_line(summary + "; " + options.output + " already holds them");
      return finished(warnings);
    }
    if (!options.force) {
      kit::console_print("%s\n", kept_line(options.output).c_str());
      print_line(summary + "; nothing written");
      return finished(true);
    }
  }
  kit::OutputFile file = kit::OutputFile::create(options.output, why);
  if (!file) return fail("cannot create " + kit::io_failure_text(options.output, why));
  if ((why = file.write(out.bytes)) || (why = file.commit())) {
    return fail("cannot write " + kit::io_failure_text(options.output, why));
  }
  print_line(summary + "; written to " + options.output);
  return finished(warnings);
}

}  // namespace

int run_extract_strings(const ExtractStringsOptions& options) {
  if (auto problem = refused_options(options); !problem.empty()) return fail(problem);
  const bool scan = options.table.empty();
  const std::optional<std::uint32_t> scripts =
      options.scripts.empty() ? sorvane::kDefaultScripts : sorvane::parse_scripts(options.scripts);
  if (!scripts) {
    return fail("--script " + options.scripts + ": expected names from " +
                std::string(sorvane::script_names()) + ", separated by commas");
  }
  if (auto problem = refused_output(options); !problem.empty()) return fail(problem);
  kit::Target handle;
  const kit::Target::Opening opening = handle.open(options.target, kit::TargetUse::read);
  if (opening.stopped()) return fail(opening.line);
  if (!opening.line.empty()) kit::console_print("%s\n", opening.line.c_str());
  if (opening.cannot_open()) {
    return fail("cannot open the target " + kit::io_failure_text(options.target, opening.why));
  }
  const kit::File& target = handle.file();
  std::error_code why;
  const std::uint64_t target_size = target.size(why);
  if (why) return fail("cannot read the target " + kit::io_failure_text(options.target, why));
  kit::FileView view = target_size == 0 ? kit::FileView()
                                        : kit::FileView::map(target, kit::ViewMode::read_only, why);
  if (target_size != 0 && !view) {
    return fail("cannot read the target " + kit::io_failure_text(options.target, why));
  }
  Extraction out;
  if (scan) {
    extract_scanned(options, *scripts, view, out);
  } else if (!extract_named(options, {view.data(), static_cast<std::size_t>(view.size())}, out)) {
    return kFailed;
  }
  // What was read counts only if the target did not shrink or fail under the view.
  if (view.damaged() || target.size(why) != target_size) {
    return fail("the target changed while it was read " +
                kit::io_failure_text(options.target,
                                     why ? why : make_error_code(kit::Fault::file_changed)));
  }
  return write_table(options, out);
}

}  // namespace patchkit
