// patchkit check TABLE TARGET: what `sorvane` would make of a string table in a target, without
// writing anything.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/change_report.h"
#include "common/file_bytes.h"
#include "common/platform.h"
#include "patchkit/commands.h"
#include "patchkit/front.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

struct CheckOptions {
  std::string table;
  std::string target;
  bool json = false;
};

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

std::string_view encoding_name(sorvane::TableEncodingNote encoding) {
  switch (encoding) {
    case sorvane::TableEncodingNote::windows_1251:
      return "windows-1251";
    case sorvane::TableEncodingNote::utf8_with_mark:
      return "utf-8 with mark";
    case sorvane::TableEncodingNote::utf8_without_mark:
      return "utf-8 without mark";
  }
  return "";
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
                const sorvane::TableReport& r) {
  std::string out = "{\n";
  const auto field = [&](std::string_view name, const std::string& value) {
    out += "  " + json_string(name) + ": " + value + ",\n";
  };
  field("table", json_string(options.table));
  field("target", json_string(options.target));
  field("target_size", std::to_string(target_size));
  field("encoding", json_string(encoding_name(r.encoding)));
  field("line_ends", json_string(line_ends_name(r.line_ends)));
  field("lines", std::to_string(r.lines));
  field("fit", std::to_string(r.fit));
  field("cut", std::to_string(r.cut));
  field("skipped", std::to_string(r.skipped));
  field("past_end", std::to_string(r.past_end));
  field("misread", std::to_string(r.misread));
  field("blank", std::to_string(r.blank));
  field("overlapping", std::to_string(r.overlapping));
  field("growth", std::to_string(r.growth));
  field("clean", r.clean() ? "true" : "false");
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

int run_check(const CheckOptions& options) {
  std::error_code why;
  const kit::File table = kit::File::open(options.table, kit::FileAccess::read, why);
  if (!table)
    return fail(options, "cannot open the table " + kit::io_failure_text(options.table, why));
  const kit::FileBytes bytes = kit::read_whole_file(table);
  if (!bytes) return fail(options, "the table " + options.table + " does not fit in memory");
  if (bytes.size != table.size()) return fail(options, "cannot read the table " + options.table);
  kit::FileLock lock;
  std::string recovered;
  if (kit::recover_with_report(options.target, recovered, lock, kit::LockKind::shared)) {
    return fail(options, recovered);
  }
  if (!recovered.empty()) {
    // A JSON report stays JSON: the line goes to standard error there.
    if (options.json) {
      static_cast<void>(std::fprintf(stderr, "%s\n", recovered.c_str()));
    } else {
      print_line(recovered);
    }
  }
  const kit::File target = kit::File::open(options.target, kit::FileAccess::read, why);
  if (!target) {
    return fail(options, "cannot open the target " + kit::io_failure_text(options.target, why));
  }
  const std::uint64_t target_size = target.size();

  const sorvane::TableReport report = sorvane::check_table(bytes.text(), target_size);
  if (options.json) {
    print_json(options, target_size, report);
  } else {
    for (const std::string& line : sorvane::format_report(report)) print_line(line);
  }
  return report.clean() ? kClean : kWarnings;
}

}  // namespace

Command add_check_command(CLI::App& app) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check", "Reports what sorvane would make of TABLE in TARGET, line by line; writes nothing");
  check->add_option("TABLE", options->table, "the string table")->required();
  check->add_option("TARGET", options->target, "the file its texts go into")->required();
  check->add_flag("--json", options->json, "the report as JSON, for programs");
  check->footer(
      "Exit codes: 0 nothing to warn about, 1 warnings (lines skipped, cut, misread, past the "
      "end of TARGET or overlapping; an encoding or line ends sorvane misreads), 2 a file cannot "
      "be read.");
  return {check, [options] { return run_check(*options); }};
}

}  // namespace patchkit
