/*
 * Turns a table review (sorvane::TableReview) and a read PO file into the lines a command prints.
 * Findings are formatted as TABLE:LINE: message, cut by --max-messages or dropped by --quiet. For
 * PO files, the refused entries are merged with the review's findings in line order, followed by a
 * summary of counts. The file also adds the shared command-line options, resolves the --script
 * list to a script set, and maps a target read-only for the check.
 */
#include "patchkit/table_report.h"

#include <algorithm>
#include <utility>

#include "common/platform.h"
#include "patchkit/front.h"

namespace patchkit {

void add_table_report_options(CLI::App& command, TableReportOptions& options, bool with_scripts) {
  command
      .add_option("--max-messages", options.max_messages,
                  "prints at most N messages about the table's lines, then how many more "
                  "(default 40; 0 prints every one)")
      ->option_text("N");
  command.add_flag("-q,--quiet", options.quiet,
                   "prints no message about the table's lines, only the summary");
  if (with_scripts) {
    add_script_option(command, options.scripts,
                      "the scripts whose letters count as text under a slot, separated by "
                      "commas, as for extract strings --scan (default latin,greek,cyrillic)");
  }
}

void add_script_option(CLI::App& command, std::string& scripts, const std::string& help) {
  command.add_option("--script", scripts, help)->option_text("LIST");
}

// An empty list gives the default set; otherwise the parsed set is returned, and when parsing
// fails the failure is reported under `subcommand` before the empty optional comes back.
std::optional<std::uint32_t> chosen_scripts(const std::string& list, std::string_view subcommand) {
  if (list.empty()) return sorvane::kDefaultScripts;
  const auto scripts = sorvane::parse_scripts(list);
  if (!scripts) {
    report_failure(subcommand, "--script " + list + ": expected names from " +
                                   std::string(sorvane::script_names()) + ", separated by commas");
  }
  return scripts;
}

std::vector<std::string> limited_lines(std::vector<std::string> lines,
                                       const TableReportOptions& options) {
  if (options.quiet) return {};
  const std::size_t total = lines.size();
  // With --max-messages 40 and 45 lines, the first 40 are kept and "... and 5 more" is appended,
  // 41 lines in all; 0, or a total within the limit, returns the lines untouched.
  if (options.max_messages == 0 || total <= options.max_messages) return lines;
  lines.resize(options.max_messages);
  lines.push_back("... and " + std::to_string(total - options.max_messages) + " more");
  return lines;
}

std::vector<std::string> finding_lines(const std::string& table_name,
                                       const sorvane::TableReview& review,
                                       const TableReportOptions& options) {
  std::vector<std::string> lines;
  if (options.quiet) return lines;
  // Only the lines that can be shown are formatted: a table may hold millions of findings.
  const std::size_t total = review.findings.size();
  const std::size_t shown =
      options.max_messages == 0 ? total : std::min(total, options.max_messages);
  for (std::size_t i = 0; i < shown; ++i) {
    lines.push_back(sorvane::format_finding(table_name, review.findings[i]));
  }
  // The count line appears only when findings were left out, in the same form limited_lines
  // writes.
  if (shown < total) lines.push_back("... and " + std::to_string(total - shown) + " more");
  return lines;
}

std::vector<std::string> all_finding_lines(const std::string& table_name,
                                           const sorvane::TableReview& review) {
  std::vector<std::string> lines;
  lines.reserve(review.findings.size());
  for (const sorvane::LineFinding& f : review.findings) {
    lines.push_back(sorvane::format_finding(table_name, f));
  }
  return lines;
}

std::string po_line(const std::string& table_name, const po::Problem& problem) {
  return table_name + ":" + std::to_string(problem.line) + ": " + problem.message;
}

std::vector<std::string> po_finding_lines(const std::string& table_name, const PoStrings& po,
                                          const sorvane::TableReview& review) {
  std::vector<std::pair<std::size_t, std::string>> found;
  found.reserve(po.refused.size() + review.findings.size());
  // The entry's label after "FILE:LINE: ".
  const auto labelled = [&](std::size_t line, std::string text) {
    const auto label = po.labels.find(line);
    const std::string place = table_name + ":" + std::to_string(line) + ": ";
    // The label goes in only when the line has one and the text starts with exactly this file and
    // line; otherwise the text is returned as formatted.
    if (label != po.labels.end() && text.starts_with(place)) {
      text.insert(place.size(), label->second + ": ");
    }
    return text;
  };
  for (const po::Problem& p : po.refused) {
    found.emplace_back(p.line, labelled(p.line, po_line(table_name, p)));
  }
  for (const sorvane::LineFinding& f : review.findings) {
    found.emplace_back(f.line, labelled(f.line, sorvane::format_finding(table_name, f)));
  }
  // Each text is paired with its line so the two sources merge by line; refused entries were added
  // first, so the stable sort keeps them ahead of a review finding on the same line.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  lines.reserve(found.size());
  for (auto& [line, text] : found) lines.push_back(std::move(text));
  return lines;
}

std::string po_summary(const PoStrings& po, const sorvane::TableReview& review) {
  // An entry refused by the review is moved from translated to refused: with po.translated 3, one
  // line refused by the review and one entry in po.refused, this gives "2 translated, ..., 2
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

std::error_code TargetBytes::map(const kit::File& file) {
  std::error_code why;
  const std::uint64_t size = file.size(why);
  // A failing size query returns its error; a zero size returns success with view_ left as
  // default-constructed, so nothing is mapped.
  if (why || size == 0) return why;
  view_ = kit::FileView::map(file, kit::ViewMode::read_only, why);
  return why;
}

}  // namespace patchkit
