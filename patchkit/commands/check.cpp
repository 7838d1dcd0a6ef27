// patchkit check TABLE TARGET: what `patchkit insert strings` would make of a string table in a
// target, line by line, read the same way, and where `sorvane` would read it otherwise; writes
// nothing.
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      // A control character as \u00XX, written out digit by digit (no formatting call to fail).
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[static_cast<std::size_t>(b >> 4)];
      out += kHex[static_cast<std::size_t>(b & 0xF)];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string_view encoding_name(const sorvane::StrictTable& table) {
  if (table.encoding != sorvane::TextEncoding::utf8) return "windows-1251";
  return table.has_mark ? "utf-8 with mark" : "utf-8 without mark";
}

std::string_view line_ends_name(sorvane::LineEnds line_ends) {
  switch (line_ends) {
    case sorvane::LineEnds::none:
      return "none";
    case sorvane::LineEnds::crlf:
      return "crlf";
    case sorvane::LineEnds::lf_only:
      return "lf";
    case sorvane::LineEnds::mixed:
      return "mixed";
  }
  return "";
}

void print_json(const CheckOptions& options, std::uint64_t target_size,
                const sorvane::TableReview& r) {
  std::string out = "{\n";
  const auto field = [&](std::string_view name, const std::string& value) {
    out += "  " + json_string(name) + ": " + value + ",\n";
  };
  field("table", json_string(options.table));
  field("target", json_string(options.target));
  field("target_size", std::to_string(target_size));
  field("encoding", json_string(encoding_name(r.table)));
  field("line_ends", json_string(line_ends_name(r.line_ends)));
  field("lines", std::to_string(r.lines));
  field("fit", std::to_string(r.fit));
  field("cut", std::to_string(r.cut));
  field("skipped", std::to_string(r.skipped));
  field("past_end", std::to_string(r.past_end));
  field("refused", std::to_string(r.refused_lines));
  field("blank", std::to_string(r.blank));
  field("overlapping", std::to_string(r.overlapping));
  field("growth", std::to_string(r.growth));
  field("clean", r.clean() ? "true" : "false");
  field("sorvane_note", json_string(r.sorvane_note()));
  out += "  \"findings\": [";
  const char* separator = "\n";
  for (const auto& f : r.findings) {
    out += separator;
    separator = ",\n";
    out += "    {\"line\": " + std::to_string(f.line) +
           ", \"problem\": " + json_string(sorvane::problem_name(f.problem)) +
           ", \"message\": " + json_string(sorvane::describe_problem(f)) +
           ", \"text\": " + json_string(f.excerpt);
    if (f.problem > sorvane::LineProblem::numbers_missing) {
      out += ", \"offset\": " + std::to_string(f.offset) +
             ", \"slot_length\": " + std::to_string(f.slot_length);
    }
    switch (f.problem) {
      case sorvane::LineProblem::cut:
        out += ", \"units_over\": ";
        break;
      case sorvane::LineProblem::past_end:
        out += ", \"bytes_past_end\": ";
        break;
      case sorvane::LineProblem::overlap:
        out += ", \"earlier_line\": ";
        break;
      default:
        break;
    }
    if (f.problem >= sorvane::LineProblem::cut) out += std::to_string(f.amount);
    out += "}";
  }
  out += r.findings.empty() ? "]\n}\n" : "\n  ]\n}\n";
  kit::console_print("%s", out.c_str());
}

int fail(const CheckOptions& options, const std::string& message) {
  if (!options.json) return report_failure("check", message);
  kit::console_print("{\"error\": %s}\n", json_string(message).c_str());
  return kFailed;
}

// The table read against the target a line at a time, its pages and the target's let go as it
// goes: every finding into `kept` for --json, otherwise the lines shown into `shown`.
sorvane::TableReview review_each(const CheckOptions& options, std::uint32_t scripts,
                                 const kit::File& target, TargetBytes& table_bytes,
                                 TargetBytes& target_bytes, std::vector<sorvane::LineFinding>& kept,
                                 FindingLines& shown) {
  std::optional<Progress> progress;
  std::optional<kit::PassedPages> table_pages;
  std::uint64_t reached = 0;
  const std::vector<sorvane::EarlierBytes> earlier =
      bytes_before_last_insert(options.target, target);
  return sorvane::review_table_each(
      table_bytes.text(), target_bytes.bytes(),
      {.scripts = scripts,
       .earlier = earlier,
       .walked = walk_progress(progress, "check " + options.table, "lines")},
      {.found =
           [&](sorvane::LineFinding&& f) {
             if (options.json) {
               kept.push_back(std::move(f));
             } else {
               shown.add(options.table, f);
             }
           },
       .passed =
           [&](std::uint64_t position) {
             // A second pass starts again from the first page.
             if (!table_pages || position < reached) table_pages.emplace(table_bytes.view());
             reached = position;
             table_pages->reached(position);
             // The slots of the lines passed were read in the target wherever they lie.
             target_bytes.view().trim(0, target_bytes.view().size());
           }});
}

// The lines shown, how many more there were, the note and the summary.
void print_report(const CheckOptions& options, const sorvane::TableReview& review,
                  const FindingLines& shown) {
  for (const std::string& line : shown.lines()) print_line(line);
  const std::string note = review.sorvane_note();
  if (!note.empty()) print_line(options.table + ": " + note);
  print_line(sorvane::format_summary(review));
}

// What the recovery of the target said: on standard error for --json, whose report stays JSON.
void say_recovered(const CheckOptions& options, const std::string& recovered) {
  if (options.json) {
    static_cast<void>(std::fprintf(stderr, "%s\n", recovered.c_str()));
  } else {
    print_line(recovered);
  }
}

}  // namespace

int run_check(const CheckOptions& options) {
  const auto scripts = chosen_scripts(options.report, "check");
  if (!scripts) return kFailed;
  std::error_code why;
  const kit::File table = kit::File::open(options.table, kit::FileAccess::read, why);
  if (!table)
    return fail(options, "cannot open the table " + kit::io_failure_text(options.table, why));
  // Read through a view, its pages let go behind the reading: a table of millions of lines is
  // never held whole, nor are its entries.
  TargetBytes table_bytes;
  if ((why = table_bytes.map(table))) {
    return fail(options, "cannot read the table " + kit::io_failure_text(options.table, why));
  }
  if (sorvane::looks_like_utf16(table_bytes.text()))
    return fail(options, utf16_table_line(options.table));
  kit::Target target;
  const kit::Target::Opening opening = target.open(options.target, kit::TargetUse::read);
  if (opening.stopped()) return fail(options, opening.line);
  if (!opening.line.empty()) say_recovered(options, opening.line);
  if (opening.cannot_open()) {
    return fail(options,
                "cannot open the target " + kit::io_failure_text(options.target, opening.why));
  }
  TargetBytes target_bytes;
  if ((why = target_bytes.map(target.file()))) {
    return fail(options, "cannot read the target " + kit::io_failure_text(options.target, why));
  }

  std::vector<sorvane::LineFinding> kept;  // for --json, every finding
  FindingLines shown(options.report);      // otherwise the lines shown
  const sorvane::TableReview review =
      review_each(options, *scripts, target.file(), table_bytes, target_bytes, kept, shown);
  if (table_bytes.damaged()) {
    return fail(options,
                "cannot read the table " +
                    kit::io_failure_text(options.table, make_error_code(kit::Fault::file_changed)));
  }
  if (target_bytes.damaged()) {
    return fail(options, "the target changed while it was read " +
                             kit::io_failure_text(options.target,
                                                  make_error_code(kit::Fault::file_changed)));
  }
  const std::string note = review.sorvane_note();
  if (options.json) {
    sorvane::TableReview with_findings = review;
    with_findings.findings = std::move(kept);
    print_json(options, target_bytes.bytes().size(), with_findings);
  } else {
    print_report(options, review, shown);
  }
  return review.clean() && note.empty() ? kClean : kWarnings;
}

}  // namespace patchkit
