// What check, insert strings (and its dry run) and a project's check and apply say about a string
// table, the same way: one reading of the table against the target as it is
// (sorvane::review_table), each finding as TABLE:LINE: message, at most --max-messages of them,
// none with --quiet, then the summary. The options that go with it are added here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/platform.h"
#include "patchkit/project_strings.h"
#include "sorvane/table_check.h"

namespace patchkit {

// Enough lines to see what kind of mistakes a table holds, few enough that the summary stays on
// the screen.
constexpr std::size_t kDefaultMaxMessages = 40;

struct TableReportOptions {
  std::size_t max_messages = kDefaultMaxMessages;  // 0: every message
  bool quiet = false;                              // the summary only
  std::string scripts;                             // --script; empty: the default scripts
};

// Adds --max-messages N and -q/--quiet, and --script LIST where `with_scripts`.
void add_table_report_options(CLI::App& command, TableReportOptions& options,
                              bool with_scripts = true);
// Adds --script LIST alone, with its help text.
void add_script_option(CLI::App& command, std::string& scripts, const std::string& help);

// The scripts --script names (`list`), the default without it; nothing (having said why, as a
// failure of `subcommand`) for a list with an unknown name.
std::optional<std::uint32_t> chosen_scripts(const std::string& list, std::string_view subcommand);
inline std::optional<std::uint32_t> chosen_scripts(const TableReportOptions& options,
                                                   std::string_view subcommand) {
  return chosen_scripts(options.scripts, subcommand);
}

// The findings of `review` as TABLE:LINE: message lines, at most options.max_messages of them and
// then "... and M more"; none with --quiet.
std::vector<std::string> finding_lines(const std::string& table_name,
                                       const sorvane::TableReview& review,
                                       const TableReportOptions& options);
// Every finding of `review` as TABLE:LINE: message, none left out.
std::vector<std::string> all_finding_lines(const std::string& table_name,
                                           const sorvane::TableReview& review);
// `lines` cut to options.max_messages, then "... and M more"; none with --quiet.
std::vector<std::string> limited_lines(std::vector<std::string> lines,
                                       const TableReportOptions& options);

// A line of a project's PO file as a report names it: "strings/ui.bin.po:12: MESSAGE".
std::string po_line(const std::string& table_name, const po::Problem& problem);
// Every entry of a project's PO file that is not written as it stands, in line order: those it
// refuses itself (`po.refused`) and the findings of `review`, its translated entries checked
// against their target, each as "FILE:LINE: msgctxt "1A0$20", msgid "Settings...": message" (the
// entry as a CAT tool shows it beside the line). Not cut to --max-messages.
std::vector<std::string> po_finding_lines(const std::string& table_name, const PoStrings& po,
                                          const sorvane::TableReview& review);
// "2 translated, 1 untranslated, 0 fuzzy, 1 refused": an entry whose slot is refused counts as
// refused, not translated.
std::string po_summary(const PoStrings& po, const sorvane::TableReview& review);

// The same on standard output, `prefix` before each.
void print_findings(const std::string& table_name, const sorvane::TableReview& review,
                    const TableReportOptions& options, const std::string& prefix = {});

// The line "TABLE: this file is UTF-16: save it as UTF-8 (with or without the mark)".
std::string utf16_table_line(const std::string& table_name);

// The bytes of a target as they are now, for the slot check: mapped read-only while this lives.
class TargetBytes {
 public:
  // Maps `file` (any access); an empty file gives no bytes and no failure.
  [[nodiscard]] std::error_code map(const kit::File& file);
  std::span<const std::uint8_t> bytes() const {
    return {view_.data(), static_cast<std::size_t>(view_.size())};
  }
  // The same bytes as text (a table's).
  std::string_view text() const {
    return {reinterpret_cast<const char*>(view_.data()), static_cast<std::size_t>(view_.size())};
  }
  // True when the file changed under the view while it was read.
  bool damaged() const { return view_.damaged(); }
  // The view, for a pass that lets go of its pages as it goes.
  kit::FileView& view() { return view_; }

 private:
  kit::FileView view_;
};

}  // namespace patchkit
