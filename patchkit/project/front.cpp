#include "patchkit/project/front.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "common/engine/change_report.h"
#include "common/platform/platform.h"
#include "patchkit/project/progress.h"
#include "sorvane/table_check.h"

namespace patchkit {

namespace {

// The word that stands for an option's value in --help and in messages: its option_text, or its
// long name in capitals ("--sheet" -> SHEET).
std::string metavariable(const CLI::Option& option) {
  if (!option.get_option_text().empty()) return option.get_option_text();
  std::string name = option.get_name(false, false);
  name.erase(0, name.find_first_not_of('-'));
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return c == '-' ? '_' : static_cast<char>(std::toupper(c));
  });
  return name;
}

// A flag takes none.
bool takes_value(const CLI::Option& option) {
  return option.get_items_expected_max() > 0;
}

// --help as people read it: an option's metavariable alone, without the parser's types, ranges,
// defaults and REQUIRED marks.
class PlainHelp final : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    const bool many = option->get_expected_max() >= CLI::detail::expected_max_vector_size;
    if (option->get_positional()) return many ? " ..." : "";
    if (!takes_value(*option)) return "";
    return " " + metavariable(*option) + (many ? " ..." : "");
  }
};

// The optimal string alignment distance: edits, an adjacent swap counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The named subcommands of `app`, in the order they were added.
std::vector<const CLI::App*> named_subcommands(const CLI::App& app) {
  std::vector<const CLI::App*> named;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (!sub->get_name().empty()) named.push_back(sub);
  }
  return named;
}

// The names an option of `app` is given by on the command line: "--dry-run", "-n".
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options({})) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* option : app.get_options({})) {
    if (!option->get_positional() && option->check_name(name)) return option;
  }
  return nullptr;
}

// "'X' is not a patchkit insert command. did you mean 'strings'?" and the like.
std::string not_a(std::string_view word, std::string_view what, std::string_view where,
                  const std::vector<std::string>& candidates) {
  std::string line =
      "'" + std::string(word) + "' is not a " + std::string(where) + " " + std::string(what) + ".";
  if (const auto near = nearest_word(word, candidates)) line += " did you mean '" + *near + "'?";
  return line;
}

std::string joined_choices(const std::vector<const CLI::App*>& subs) {
  std::string text;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i > 0) text += i + 1 == subs.size() ? " or " : ", ";
    text += subs[i]->get_name();
  }
  return text;
}

// The walk of a command line that failed to parse: as far as the subcommands it names go, and
// the first word that is no command or option where one is due.
struct ArgumentWalk {
  const CLI::App* app = nullptr;
  std::string path;     // "patchkit insert strings"
  std::string problem;  // what is wrong, when the walk found it
};

ArgumentWalk walk_arguments(const CLI::App& root, const std::vector<std::string>& args) {
  ArgumentWalk walk{&root, root.get_name(), {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    const CLI::App& app = *walk.app;
    if (arg.size() > 1 && arg[0] == '-') {
      const bool long_name = arg.starts_with("--");
      const std::string name = long_name ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
      const CLI::Option* option = find_option(app, name);
      if (option == nullptr) {
        walk.problem = not_a(name, "option", walk.path, option_names(app));
        return walk;
      }
      const bool value_attached = long_name ? arg.find('=') != std::string::npos : arg.size() > 2;
      if (takes_value(*option) && !value_attached) {
        if (i + 1 >= args.size()) {
          walk.problem = name;
          walk.problem += " needs a value: ";
          walk.problem += name;
          walk.problem += ' ';
          walk.problem += metavariable(*option);
          return walk;
        }
        ++i;
      }
      continue;
    }
    const auto subs = named_subcommands(app);
    if (subs.empty()) continue;
    const auto sub = std::ranges::find_if(
        subs, [&](const CLI::App* candidate) { return candidate->check_name(arg); });
    if (sub != subs.end()) {
      walk.app = *sub;
      walk.path += " " + (*sub)->get_name();
      continue;
    }
    std::vector<std::string> names;
    names.reserve(subs.size());
    for (const CLI::App* candidate : subs) names.push_back(candidate->get_name());
    walk.problem = not_a(arg, "command", walk.path, names);
    return walk;
  }
  return walk;
}

}  // namespace

void use_plain_help(CLI::App& app) {
  app.formatter(std::make_shared<PlainHelp>());
}

CLI::Option* add_dry_run_flag(CLI::App& command, bool& dry_run, const std::string& help) {
  return command.add_flag("-n,--dry-run", dry_run, help);
}

CLI::Option* add_force_flag(CLI::App& command, bool& force, const std::string& help) {
  return command.add_flag("-f,--force", force, help);
}

std::optional<std::string> nearest_word(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
  // One letter is as near to every other as to the one meant.
  if (letters < 2) return std::nullopt;
  const std::size_t allowed = letters < 4 ? 1 : 2;
  std::optional<std::string> nearest;
  std::size_t best = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  if (nearest) return nearest;
  // A beginning of one name alone: "ext" for "extract".
  for (const std::string& candidate : candidates) {
    if (!candidate.starts_with(word)) continue;
    if (nearest) return std::nullopt;
    nearest = candidate;
  }
  return nearest;
}

std::string argument_error_text(const CLI::App& root, const std::vector<std::string>& args,
                                const CLI::ParseError& error) {
  const ArgumentWalk walk = walk_arguments(root, args);
  const CLI::App& app = *walk.app;
  std::string where = walk.path.substr(root.get_name().size());
  if (!where.empty()) where = where.substr(1) + ": ";
  std::string text;
  if (!walk.problem.empty()) {
    text = walk.problem.starts_with('\'') ? walk.problem : where + walk.problem;
  } else if (const auto subs = named_subcommands(app);
             !subs.empty() && app.get_require_subcommand_min() > 0) {
    text = where + "name a command: " + joined_choices(subs);
  } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::string what = error.what();
    text = where + "unexpected argument" + what.substr(what.find(':'));
  } else {
    // The parser's own words, as a sentence goes on after "OPTION: ".
    std::string what = error.what();
    if (const auto value = what.find(": Value "); value != std::string::npos) what[value + 2] = 'v';
    text = where + what;
  }
  return "patchkit: " + text + "\nsee '" + walk.path + " --help'\n";
}

CLI::App* add_group(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* group = app.add_subcommand(name, description);
  group->require_subcommand(1);
  return group;
}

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
  return sorvane::with_thousands(count) + " " + std::string(count == 1 ? one : many);
}

int finished(bool any_warning) {
  return any_warning ? kWarnings : kClean;
}

std::string kept_line(const std::string& path) {
  return path + " differs from what would be written: kept; --force replaces it";
}

std::string undo_line(const std::string& path) {
  return path + ".undo keeps what " + path + " held before: patchkit undo " + path +
         " puts it back";
}

std::string message_line(std::string_view text, std::string_view caption) {
  if (caption.empty() || caption == "Error") return std::string(text);
  std::string line(caption);
  line += ": ";
  line += text;
  return line;
}

void print_line(const std::string& line) {
  Progress::wipe_current();
  kit::console_print("%s\n", line.c_str());
}

std::string failure_line(std::string_view subcommand, std::string_view text) {
  std::string line = "patchkit: ";
  line += subcommand;
  line += ": ";
  line += text;
  return line;
}

int fail(std::string_view subcommand, const std::string& text) {
  // Only orders the lines already printed before this one; a failed flush changes nothing here.
  static_cast<void>(std::fflush(stdout));
  Progress::wipe_current();
  const std::string line = failure_line(subcommand, text) + '\n';
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fflush(stderr));
  return kFailed;
}

int report_failure(std::string_view subcommand, const std::string& text) {
  print_line(failure_line(subcommand, text));
  return kFailed;
}

std::optional<std::string> open_target(std::string_view subcommand, const std::string& path,
                                       kit::Target& target, kit::TargetUse use,
                                       std::error_code& cannot_open) {
  const kit::Target::Opening opening = target.open(path, use);
  if (opening.stopped()) {
    fail(subcommand, opening.line);
    return std::nullopt;
  }
  if (!opening.line.empty()) print_line(opening.line);
  cannot_open = opening.cannot_open() ? opening.why : std::error_code();
  return opening.line;
}

void add_project_folder(CLI::App& command, std::string& folder) {
  folder = ".";
  command.add_option("DIR", folder, "the project folder, which holds patchkit.toml")
      ->capture_default_str();
}

Command add_project_folder_command(CLI::App& project, const std::string& name,
                                   const std::string& description, const std::string& footer,
                                   int (*run)(const std::string& folder)) {
  auto folder = std::make_shared<std::string>();
  CLI::App* command = project.add_subcommand(name, description);
  add_project_folder(*command, *folder);
  command->footer(footer);
  return {command, [folder, run] { return run(*folder); }};
}

}  // namespace patchkit
