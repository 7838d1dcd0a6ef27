#include "patchkit/table_report.h"

#include <algorithm>

#include "common/platform.h"
#include "patchkit/front.h"

namespace patchkit {

void add_table_report_options(CLI::App& command, TableReportOptions& options, bool with_scripts) {
  command.add_option("--max-messages", options.max_messages,
                     "prints at most N messages about the table's lines, then how many more "
                     "(default 40; 0 prints every one)");
  command.add_flag("-q,--quiet", options.quiet,
                   "prints no message about the table's lines, only the summary");
  if (with_scripts) {
    command.add_option("--script", options.scripts,
                       "the scripts whose letters count as text under a slot, separated by "
                       "commas, as for extract strings --scan (default latin,greek,cyrillic)");
  }
}

std::optional<std::uint32_t> chosen_scripts(const TableReportOptions& options,
                                            std::string_view subcommand) {
  if (options.scripts.empty()) return sorvane::kDefaultScripts;
  const auto scripts = sorvane::parse_scripts(options.scripts);
  if (!scripts) {
    report_failure(subcommand, "--script " + options.scripts + ": expected names from " +
                                   std::string(sorvane::script_names()) + ", separated by commas");
  }
  return scripts;
}

std::vector<std::string> finding_lines(const std::string& table_name,
                                       const sorvane::TableReview& review,
                                       const TableReportOptions& options) {
  std::vector<std::string> lines;
  if (options.quiet) return lines;
  const std::size_t total = review.findings.size();
  const std::size_t shown =
      options.max_messages == 0 ? total : std::min(total, options.max_messages);
  for (std::size_t i = 0; i < shown; ++i) {
    lines.push_back(sorvane::format_finding(table_name, review.findings[i]));
  }
  if (shown < total) lines.push_back("... and " + std::to_string(total - shown) + " more");
  return lines;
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
  if (why || size == 0) return why;
  view_ = kit::FileView::map(file, kit::ViewMode::read_only, why);
  return why;
}

}  // namespace patchkit
