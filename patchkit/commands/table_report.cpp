/*
 * Builds the lines a string-table report prints. Each finding's problem is mapped to a report
 * kind, and FindingLines keeps lines per kind up to the --max-messages budget, then returns them
 * grouped by kind with a "... and N more" tail. For a project's PO file, its own refusals and the
 * review's findings are merged into line order, each labelled with its entry, and a count summary
 * is built. It also recovers a file's bytes from before the last insert, using the undo file, and
 * maps a target read-only for the slot check.
 */
#include "patchkit/commands/table_report.h"

#include <algorithm>
#include <utility>

#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "patchkit/project/front.h"
#include "sorvane/insertion.h"

namespace patchkit {

std::optional<std::uint32_t> chosen_scripts(const std::string& list, std::string_view subcommand) {
  // With no --script list, the default set is used; nothing is parsed.
  if (list.empty()) return sorvane::kDefaultScripts;
  const auto scripts = sorvane::parse_scripts(list);
  // An unknown name leaves `scripts` empty; the failure is reported here, and the empty optional
  // is returned to the caller.
  if (!scripts) {
    report_failure(subcommand, "--script " + list + ": expected names from " +
                                   std::string(sorvane::script_names()) + ", separated by commas");
  }
  return scripts;
}

FindingKind kind_of(sorvane::LineProblem problem) {
  using sorvane::LineProblem;
  // This is checked before the switch, so any problem that skips its line counts as skipped,
  // whatever its case below.
  if (sorvane::skips_line(problem)) return FindingKind::skipped;
  switch (problem) {
    case LineProblem::stray_quote:
    case LineProblem::slot_not_text:
      return FindingKind::refused;
    case LineProblem::overlap:
      return FindingKind::overlap;
    case LineProblem::past_end:
      return FindingKind::past_end;
    case LineProblem::cut:
      return FindingKind::cut;
    // Every problem not named above counts as misread.
    default:
      return FindingKind::misread;
  }
}

bool FindingLines::wants(FindingKind kind) {
  // Every finding of a kind is counted, kept or not, so lines() can tell how many were left out.
  // The post-increment compares the count before this one: with max_messages 3, the findings seen
  // as 0, 1 and 2 are kept and the fourth is not. A budget of 0 means no limit. Quiet still counts
  // but keeps nothing.
  const std::size_t seen = counts_[static_cast<std::size_t>(kind)]++;
  return !options_.quiet && (options_.max_messages == 0 || seen < options_.max_messages);
}

void FindingLines::add(const std::string& table_name, const sorvane::LineFinding& finding) {
  const FindingKind kind = kind_of(finding.problem);
  // The finding is formatted only when it is kept.
  if (wants(kind)) kept_.emplace_back(sorvane::format_finding(table_name, finding), kind);
}

void FindingLines::add(ReportLine line) {
  if (wants(line.kind)) kept_.push_back(std::move(line));
}

std::vector<std::string> FindingLines::lines() const {
  // These are indexed by FindingKind's value, so they must follow the enum's order, one name per
  // entry of counts_.
  static constexpr std::string_view kNames[] = {"refused",     "problems",     "skipped", "misread",
                                                "overlapping", "past the end", "cut"};
  std::vector<std::string> lines;
  if (options_.quiet) return lines;
  // One pass over kept_ per kind groups the lines by kind while keeping their arrival order within
  // each kind. For example, with a budget of 2 and 5 cut findings, this gives two cut lines and
  // then "... and 3 more cut".
  for (std::size_t k = 0; k < std::size(counts_); ++k) {
    std::size_t shown = 0;
    for (const ReportLine& line : kept_) {
      if (static_cast<std::size_t>(line.kind) != k) continue;
      lines.push_back(line.text);
      ++shown;
    }
    // A tail line appears only for a kind that had more findings than were kept.
    if (shown < counts_[k]) {
      lines.push_back("... and " + std::to_string(counts_[k] - shown) + " more " +
                      std::string(kNames[k]));
    }
  }
  return lines;
}

std::vector<std::string> limited_lines(std::vector<ReportLine> lines,
                                       const TableReportOptions& options) {
  FindingLines report(options);
  for (ReportLine& line : lines) report.add(std::move(line));
  return report.lines();
}

std::vector<std::string> finding_lines(const std::string& table_name,
                                       const sorvane::TableReview& review,
                                       const TableReportOptions& options) {
  FindingLines report(options);
  // Only the findings within each kind's budget are formatted.
  for (const sorvane::LineFinding& f : review.findings) report.add(table_name, f);
  return report.lines();
}

std::vector<ReportLine> all_finding_lines(const std::string& table_name,
                                          const sorvane::TableReview& review) {
  std::vector<ReportLine> lines;
  lines.reserve(review.findings.size());
  for (const sorvane::LineFinding& f : review.findings) {
    lines.emplace_back(sorvane::format_finding(table_name, f), kind_of(f.problem));
  }
  return lines;
}

std::string po_line(const std::string& table_name, const po::Problem& problem) {
  return table_name + ":" + std::to_string(problem.line) + ": " + problem.message;
}

std::vector<ReportLine> po_finding_lines(const std::string& table_name, const PoStrings& po,
                                         const sorvane::TableReview& review) {
  // Each line is paired with its source line number, so the two sources can be merged by line.
  std::vector<std::pair<std::size_t, ReportLine>> found;
  found.reserve(po.refused.size() + review.findings.size());
  // The entry's label after "FILE:LINE: ".
  const auto labelled = [&](std::size_t line, std::string text) {
    const auto label = po.labels.find(line);
    const std::string place = table_name + ":" + std::to_string(line) + ": ";
    if (label != po.labels.end() && text.starts_with(place)) {
      text.insert(place.size(), label->second + ": ");
    }
    return text;
  };
  for (const po::Problem& p : po.refused) {
    found.emplace_back(p.line,
                       ReportLine(labelled(p.line, po_line(table_name, p)), FindingKind::refused));
  }
  for (const sorvane::LineFinding& f : review.findings) {
    found.emplace_back(f.line, ReportLine(labelled(f.line, sorvane::format_finding(table_name, f)),
                                          kind_of(f.problem)));
  }
  // The sort is stable, so at the same line a PO refusal, which was appended first, stays ahead of
  // a review finding.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ReportLine> lines;
  lines.reserve(found.size());
  for (auto& [line, text] : found) lines.push_back(std::move(text));
  return lines;
}

std::string po_summary(const PoStrings& po, const sorvane::TableReview& review) {
  // Entries refused by the review are moved from translated to refused. For example, 3 translated
  // with 1 refused by the review and 0 refused by the PO file gives "2 translated, ..., 1
  // refused".
  return sorvane::with_thousands(po.translated - review.refused_lines) + " translated, " +
         sorvane::with_thousands(po.untranslated) + " untranslated, " +
         sorvane::with_thousands(po.fuzzy) + " fuzzy, " +
         sorvane::with_thousands(po.refused.size() + review.refused_lines) + " refused";
}

void print_findings(const std::string& table_name, const sorvane::TableReview& review,
                    const TableReportOptions& options, const std::string& prefix) {
  for (const std::string& line : finding_lines(table_name, review, options)) {
    print_line(prefix + line);
  }
}

std::string utf16_table_line(const std::string& table_name) {
  return table_name + ": this table is UTF-16: save it as UTF-8 (with or without the mark)";
}

std::vector<sorvane::EarlierBytes> bytes_before_last_insert(const std::string& path,
                                                            const kit::File& file) {
  // The undo file's path is derived from the target path, as the undo command derives it.
  const std::string undo_path = path + ".undo";
  // The file the run holds, not a second open of its path (Windows refuses one of a file open
  // for writing).
  if (kit::path_kind(undo_path) != kit::PathKind::file ||
      kit::check_journal_fits(undo_path, file, true)) {
    // A missing undo file, an entry that is not a plain file, or one that no longer fits the file
    // yields no earlier bytes, not a failure.
    return {};
  }
  kit::UndoPlan undo;
  // An undo file whose plan cannot be read also yields nothing.
  if (kit::undo_plan(undo_path, undo)) return {};
  std::vector<sorvane::EarlierBytes> earlier;
  for (const kit::ByteRange& range : kit::normalise_ranges(undo.plan.ranges)) {
    // Each range gets one EarlierBytes entry, sized to the range and filled in place below.
    sorvane::EarlierBytes& saved = earlier.emplace_back();
    saved.position = range.position;
    saved.bytes.resize(static_cast<std::size_t>(range.size));
    // The filler takes pieces as the commit hands them: none across a multiple of its size.
    for (std::uint64_t at = range.position; at < range.end();) {
      // The piece ends at the next multiple of kPieceSize or at the range's end, whichever comes
      // first. With piece size P, a 30-byte range starting at P-10 is filled as 10 bytes and then
      // 20.
      const std::uint64_t end = std::min(range.end(), (at / kit::kPieceSize + 1) * kit::kPieceSize);
      const std::span<std::uint8_t> piece(saved.bytes.data() + (at - range.position),
                                          static_cast<std::size_t>(end - at));
      // A single failed fill discards everything gathered so far.
      if (undo.fill(at, piece)) return {};
      at = end;
    }
  }
  return earlier;
}

std::error_code TargetBytes::map(const kit::File& file) {
  std::error_code why;
  const std::uint64_t size = file.size(why);
  // A failed size query returns its error. An empty file returns no error and is never mapped.
  if (why || size == 0) return why;
  view_ = kit::FileView::map(file, kit::ViewMode::read_only, why);
  return why;
}

}  // namespace patchkit
