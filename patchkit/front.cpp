/*
 * Holds the helpers the subcommands share. These include grouping subcommands, the wording of
 * report lines (summaries, plurals, captions), exit codes, and printing to standard output or
 * standard error. They also cover recovering an interrupted run before a command uses a file and
 * wiring the project-folder argument. fail writes to standard error after flushing standard
 * output, while report_failure and print_line go through kit::console_print.
 */
#include "patchkit/front.h"

#include <cstdio>
#include <memory>

#include "common/change_report.h"
#include "common/platform.h"
#include "sorvane/table_check.h"

namespace patchkit {

CLI::App* add_group(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* group = app.add_subcommand(name, description);
  // A group cannot be run alone: exactly one of its subcommands must be given.
  group->require_subcommand(1);
  return group;
}

// The counts are written in the order given, without thousands separators. For example, {{2,
// "kept"}, {1, "cut"}} gives "2 kept, 1 cut".
std::string summary_line(std::initializer_list<std::pair<std::uint64_t, std::string_view>> counts) {
  std::string line;
  for (const auto& [count, word] : counts) {
    if (!line.empty()) line += ", ";
    line += std::to_string(count);
    line += ' ';
    line += word;
  }
  return line;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  // Only a count of exactly 1 takes the singular, so 0 gives "0 many". The count is written with
  // thousands separators.
  return sorvane::with_thousands(count) + " " + std::string(count == 1 ? one : many);
}

int finished(bool any_warning) {
  return any_warning ? kWarnings : kClean;
}

std::string kept_line(const std::string& path) {
  return path + " differs from what would be written: kept; --force replaces it";
}

std::string message_line(std::string_view text, std::string_view caption) {
  // An empty caption or "Error" adds nothing, and the text is returned alone.
  if (caption.empty() || caption == "Error") return std::string(text);
  std::string line(caption);
  line += ": ";
  line += text;
  return line;
}

void print_line(const std::string& line) {
  kit::console_print("%s\n", line.c_str());
}

int fail(std::string_view subcommand, const std::string& text) {
  // Only orders the lines already printed before this one; a failed flush changes nothing here.
  static_cast<void>(std::fflush(stdout));
  std::string line = "patchkit ";
  line += subcommand;
  line += ": ";
  line += text;
  line += '\n';
  // The line is built whole and written in a single fwrite, with the results ignored as for the
  // flush above.
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fflush(stderr));
  return kFailed;
}

int report_failure(std::string_view subcommand, const std::string& text) {
  kit::console_print("patchkit %.*s: %s\n", static_cast<int>(subcommand.size()), subcommand.data(),
                     text.c_str());
  return kFailed;
}

std::optional<std::string> recover_first(std::string_view subcommand, const std::string& path,
                                         kit::FileLock& lock, kit::LockKind kind) {
  std::string recovered;
  // A nonzero result is a failure whose text is in `recovered`, so it goes to standard error and
  // no text is returned. Otherwise the report text is printed only when non-empty and returned to
  // the caller.
  if (kit::recover_with_report(path, recovered, lock, kind)) {
    fail(subcommand, recovered);
    return std::nullopt;
  }
  if (!recovered.empty()) print_line(recovered);
  return recovered;
}

void add_project_folder(CLI::App& command, std::string& folder) {
  // The default is set before the option is added, so capture_default_str shows "." in the help.
  folder = ".";
  command.add_option("DIR", folder, "the project folder, which holds patchkit.toml")
      ->capture_default_str();
}

Command add_project_folder_command(CLI::App& project, const std::string& name,
                                   const std::string& description, const std::string& footer,
                                   int (*run)(const std::string& folder)) {
  // The folder is shared because it must outlive this call: the parser writes into it, and the
  // returned callback reads it when the command runs.
  auto folder = std::make_shared<std::string>();
  CLI::App* command = project.add_subcommand(name, description);
  add_project_folder(*command, *folder);
  command->footer(footer);
  return {command, [folder, run] { return run(*folder); }};
}

}  // namespace patchkit
