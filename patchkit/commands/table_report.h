// What check, insert strings (and its dry run) and a project's check and apply say about a string
// table, the same way: one reading of the table against the target as it is
// (sorvane::review_table), each finding as TABLE:LINE: message, at most --max-messages of them,
// none with --quiet, then the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/project_strings.h"
#include "sorvane/table_check.h"

namespace patchkit {

// The scripts --script names (`list`), the default without it; nothing (having said why, as a
// failure of `subcommand`) for a list with an unknown name.
std::optional<std::uint32_t> chosen_scripts(const std::string& list, std::string_view subcommand);
inline std::optional<std::uint32_t> chosen_scripts(const TableReportOptions& options,
                                                   std::string_view subcommand) {
  return chosen_scripts(options.scripts, subcommand);
}

// The kinds of lines a report gives about a table, in the order it gives them: refusals first,
// each kind with a budget of --max-messages of its own, so that no refusal is hidden behind cuts.
enum class FindingKind { refused, problem, skipped, misread, overlap, past_end, cut };
FindingKind kind_of(sorvane::LineProblem problem);

// One line of a report, with its kind (a line made elsewhere, a PO file's syntax problem, is a
// `problem`).
struct ReportLine {
  ReportLine(std::string line, FindingKind k = FindingKind::problem)  // NOLINT
      : text(std::move(line)), kind(k) {}
  std::string text;
  FindingKind kind;
};

// The lines of a report, kept up to each kind's budget as they come (a finding is formatted only
// when it is kept: a table may hold millions), then given kind after kind, each kind in line
// order, "... and M more cut" after a kind that had more; none with --quiet.
class FindingLines {
 public:
  explicit FindingLines(const TableReportOptions& options) : options_(options) {}
  void add(const std::string& table_name, const sorvane::LineFinding& finding);
  void add(ReportLine line);
  std::vector<std::string> lines() const;

 private:
  bool wants(FindingKind kind);
  const TableReportOptions& options_;
  std::vector<ReportLine> kept_;
  std::size_t counts_[7] = {};
};

// The findings of `review` as TABLE:LINE: message lines, as FindingLines gives them.
std::vector<std::string> finding_lines(const std::string& table_name,
                                       const sorvane::TableReview& review,
                                       const TableReportOptions& options);
// Every finding of `review` as TABLE:LINE: message, none left out.
std::vector<ReportLine> all_finding_lines(const std::string& table_name,
                                          const sorvane::TableReview& review);
// `lines` cut to options.max_messages of each kind, as FindingLines gives them.
std::vector<std::string> limited_lines(std::vector<ReportLine> lines,
                                       const TableReportOptions& options);

// A line of a project's PO file as a report names it: "strings/ui.bin.po:12: MESSAGE".
std::string po_line(const std::string& table_name, const po::Problem& problem);
// Every entry of a project's PO file that is not written as it stands, in line order: those it
// refuses itself (`po.refused`) and the findings of `review`, its translated entries checked
// against their target, each as "FILE:LINE: msgctxt "1A0$20", msgid "Settings...": message" (the
// entry as a CAT tool shows it beside the line). Not cut to --max-messages.
std::vector<ReportLine> po_finding_lines(const std::string& table_name, const PoStrings& po,
                                         const sorvane::TableReview& review);
// "2 translated, 1 untranslated, 0 fuzzy, 1 refused": an entry whose slot is refused counts as
// refused, not translated.
std::string po_summary(const PoStrings& po, const sorvane::TableReview& review);

// The same on standard output, `prefix` before each.
void print_findings(const std::string& table_name, const sorvane::TableReview& review,
                    const TableReportOptions& options, const std::string& prefix = {});

// The line "TABLE: this file is UTF-16: save it as UTF-8 (with or without the mark)".
std::string utf16_table_line(const std::string& table_name);

// The bytes the last insert into `path` changed, as they were before it, from the undo file it
// kept (PATH.undo) while that still fits the file as the insert left it; none otherwise. A slot
// is judged against those: a translation written there is not the file's own text.
std::vector<sorvane::EarlierBytes> bytes_before_last_insert(const std::string& path,
                                                            const kit::File& file);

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
