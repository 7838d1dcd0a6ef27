// patchkit: the front door for people to the kit's inserters and extractors. Here the command line
// as a whole: the layout of --help, what a mistyped command line is told, and the run of the
// subcommand it names (command_line.cpp adds them).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "patchkit/commands/command_line.h"
#include "patchkit/project/command.h"
#include "patchkit/project/front.h"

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

// What patchkit says on standard error when `args` (argv without the program) failed to parse
// against `root` with `error`: "patchkit: 'extrct' is not a patchkit command. did you mean
// 'extract'?", then a line that points to the right --help.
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

}  // namespace
}  // namespace patchkit

namespace {

int run(int argc, char** argv) {
  CLI::App app{"Checks, inserts and extracts the translated content of binary data files.",
               "patchkit"};
  // Lays out --help of `app` and of every subcommand added to it afterwards: an option's plain
  // metavariable (`--min UNITS`: its option_text, or its long name in capitals), no parser
  // types, ranges or REQUIRED marks.
  app.formatter(std::make_shared<patchkit::PlainHelp>());
  app.set_version_flag("--version", "patchkit " KIT_VERSION);
  app.require_subcommand(1);
  const std::vector<patchkit::Command> commands = patchkit::add_commands(app);
  const std::span<char*> words(argv, static_cast<std::size_t>(argc));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; any other mistake on the command line is a refusal, said the
    // way every other failure is.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? patchkit::kClean : patchkit::kFailed;
    const std::string text =
        patchkit::argument_error_text(app, {words.begin() + 1, words.end()}, e);
    static_cast<void>(std::fputs(text.c_str(), stderr));
    return patchkit::kFailed;
  }
  for (const auto& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return patchkit::kFailed;
}

}  // namespace

// Nothing may escape main: building the parser or a run can still throw (std::bad_alloc, a
// parser error outside parsing), and that ends as a failure that says so, never as a crash.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Standard error is the last place to say it: a failed write there has nowhere to go.
    static_cast<void>(std::fprintf(stderr, "patchkit: %s\n", e.what()));
  } catch (...) {
    static_cast<void>(std::fputs("patchkit: unexpected failure\n", stderr));
  }
  return patchkit::kFailed;
}
