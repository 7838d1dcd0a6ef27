/*
 * Builds patchkit's command line with CLI11. The root parser holds three groups (insert, extract,
 * project), each requiring one subcommand, beside check, undo, install and uninstall. Each
 * add_*_command makes a subcommand, binds its options into an options object held by a shared
 * pointer, and returns a Command whose closure calls the matching run_* function. run_command_line
 * parses argv and runs the Command whose parser took part. When parsing fails for anything but
 * help or version, walk_arguments replays the words to find the first unknown option or command,
 * and argument_error_text turns that into one line plus a pointer to the right --help.
 */
#include "patchkit/commands/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/version.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/command.h"
#include "patchkit/project/front.h"
#include "sorvane/insertion.h"

namespace patchkit {
namespace {

// A subcommand on the command line.
struct Command {
  // Owned by the root parser, which keeps it alive for the whole run; run_command_line asks it
  // parsed() to pick the Command to run.
  CLI::App* app;             // the subcommand's own parser
  // Captures the shared options object, so the values the parser wrote into it during parse() are
  // the ones the run sees.
  std::function<int()> run;  // what it does once the command line has been parsed
};

// The word that stands for an option's value in --help and in messages: its option_text, or its
// long name in capitals ("--sheet" -> SHEET).
std::string metavariable(const CLI::Option& option) {
  // An option_text set with ->option_text() wins, as for --min (UNITS) or --script (LIST).
  if (!option.get_option_text().empty()) return option.get_option_text();
  std::string name = option.get_name(false, false);
  name.erase(0, name.find_first_not_of('-'));
  // The leading dashes are already gone, and an inner dash becomes an underscore: "--max-messages"
  // turns into "max-messages" and then MAX_MESSAGES.
  std::ranges::transform(name, name.begin(), [](unsigned char c) {
    return c == '-' ? '_' : static_cast<char>(std::toupper(c));
  });
  return name;
}

// A flag takes none.
bool takes_value(const CLI::Option& option) {
  // A flag expects no items, so its maximum is 0; an option such as --pad or --min expects one.
  return option.get_items_expected_max() > 0;
}

// --help as people read it: an option's metavariable alone, without the parser's types, ranges,
// defaults and REQUIRED marks.
class PlainHelp final : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    // "Many" is an option that takes a whole vector, like the MASK... arguments, whose expected
    // maximum is CLI11's vector marker.
    const bool many = option->get_expected_max() >= CLI::detail::expected_max_vector_size;
    // A positional's name already stands for its value, so at most " ..." is added after it.
    if (option->get_positional()) return many ? " ..." : "";
    if (!takes_value(*option)) return "";
    return " " + metavariable(*option) + (many ? " ..." : "");
  }
};

// The named subcommands of `app`, in the order they were added.
std::vector<const CLI::App*> named_subcommands(const CLI::App& app) {
  std::vector<const CLI::App*> named;
  // The empty filter returns every subcommand; those with no name are left out, so only words that
  // can be typed are offered.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (!sub->get_name().empty()) named.push_back(sub);
  }
  return named;
}

// The names an option of `app` is given by on the command line: "--dry-run", "-n".
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options({})) {
    // CLI11 keeps long and short names without their dashes; they are added back so suggestions
    // read as they are typed.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// Looks the name up only among this parser's own options. Positional arguments are skipped so that
// a word like TABLE never matches as an option. Returns null when none matches.
const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* option : app.get_options({})) {
    if (!option->get_positional() && option->check_name(name)) return option;
  }
  return nullptr;
}

// "'X' is not a patchkit insert command. did you mean 'strings'?" and the like.
std::string not_a(std::string_view word, std::string_view what, std::string_view where,
                  const std::vector<std::string>& candidates) {
  // `where` is the command path reached so far, such as "patchkit insert", so the line names the
  // level at which the word was wrong.
  std::string line =
      "'" + std::string(word) + "' is not a " + std::string(where) + " " + std::string(what) + ".";
  // A suggestion is added only when nearest_word finds one among the candidates; otherwise the
  // sentence ends after the period.
  if (const auto near = nearest_word(word, candidates)) line += " did you mean '" + *near + "'?";
  return line;
}

std::string joined_choices(const std::vector<const CLI::App*>& subs) {
  std::string text;
  // Commas between names and " or " before the last. For insert, extract and project, i = 1 adds
  // ", " and i = 2, the last, adds " or ", giving "insert, extract or project". One name stands
  // alone, and none gives an empty string.
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i > 0) text += i + 1 == subs.size() ? " or " : ", ";
    text += subs[i]->get_name();
  }
  return text;
}

// The walk of a command line that failed to parse: as far as the subcommands it names go, and
// the first word that is no command or option where one is due.
struct ArgumentWalk {
  // The deepest subcommand the words reached; it starts at the root parser.
  const CLI::App* app = nullptr;
  std::string path;     // "patchkit insert strings"
  std::string problem;  // what is wrong, when the walk found it
};

// Goes through the words as the parser would. An option is looked up only in the subcommand
// reached so far, and its value word is skipped. A word at a level without subcommands is taken as
// a positional argument and not judged. The first unknown option, an option missing its value, or
// an unknown word where a subcommand is due stops the walk with a problem. Without one, the walk
// ends where the words end.
ArgumentWalk walk_arguments(const CLI::App& root, const std::vector<std::string>& args) {
  ArgumentWalk walk{&root, root.get_name(), {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" every word is positional, so nothing past it is checked.
    if (arg == "--") break;
    const CLI::App& app = *walk.app;
    if (arg.size() > 1 && arg[0] == '-') {
      const bool long_name = arg.starts_with("--");
      // A long option is cut at '=': "--pad=zero" is looked up as "--pad". A short one keeps its
      // first two characters, so "-n" is looked up from "-nx".
      const std::string name = long_name ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
      const CLI::Option* option = find_option(app, name);
      if (option == nullptr) {
        walk.problem = not_a(name, "option", walk.path, option_names(app));
        return walk;
      }
      // A long option carries its value only after '='. A short one carries it in any characters
      // after its letter.
      const bool value_attached = long_name ? arg.find('=') != std::string::npos : arg.size() > 2;
      // The value is then the next word, skipped by ++i, whatever it looks like. With no next word
      // the problem reads, for example, "--min needs a value: --min UNITS".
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
    // A level without subcommands takes its words as positionals, so the walk does not stop on
    // them.
    if (subs.empty()) continue;
    const auto sub = std::ranges::find_if(
        subs, [&](const CLI::App* candidate) { return candidate->check_name(arg); });
    if (sub != subs.end()) {
      walk.app = *sub;
      // The path grows by the canonical name, which is also what the final "see '... --help'" line
      // names.
      walk.path += " " + (*sub)->get_name();
      continue;
    }
    std::vector<std::string> names;
    names.reserve(subs.size());
    for (const CLI::App* candidate : subs) names.push_back(candidate->get_name());
    // Only the names at this level are offered as suggestions, so "extrct" at the root can be
    // matched to "extract".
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
  // Everything said below comes from where the walk stopped; the parser's own error is used only
  // when the walk found no problem.
  const ArgumentWalk walk = walk_arguments(root, args);
  const CLI::App& app = *walk.app;
  // The path without the root's name. For "patchkit insert strings" that is " insert strings",
  // which becomes "insert strings: ". At the root it stays empty, so no prefix is added.
  std::string where = walk.path.substr(root.get_name().size());
  if (!where.empty()) where = where.substr(1) + ": ";
  std::string text;
  if (!walk.problem.empty()) {
    // A problem from not_a starts with a quote and already names its path, so only the other kind,
    // "needs a value", gets the "where" prefix.
    text = walk.problem.starts_with('\'') ? walk.problem : where + walk.problem;
  } else if (const auto subs = named_subcommands(app);
             !subs.empty() && app.get_require_subcommand_min() > 0) {
    text = where + "name a command: " + joined_choices(subs);
  } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::string what = error.what();
    // Keeps the parser's message from its first colon on, behind the reworded start.
    text = where + "unexpected argument" + what.substr(what.find(':'));
  } else {
    // The parser's own words, as a sentence goes on after "OPTION: ".
    std::string what = error.what();
    // The 'V' of ": Value " sits at index value + 2 and is lower-cased, so the parser's sentence
    // reads as a continuation after the colon.
    if (const auto value = what.find(": Value "); value != std::string::npos) what[value + 2] = 'v';
    text = where + what;
  }
  // Always two lines, each ending in a newline, so the caller can write the text to standard error
  // as it stands.
  return "patchkit: " + text + "\nsee '" + walk.path + " --help'\n";
}

// Option and footer texts of --help.
constexpr const char* kDryRunHelp =
    "Work everything out and report it, but write nothing: no file is changed, no folder made, "
    "no journal or undo file written";
// Used by extract fonts; insert strings and extract strings write their own --force help.
constexpr const char* kForceHelp =
    "Replace an existing output that differs from what would be written (without it, such an "
    "output is kept and reported)";
// Joined with kExitCodesHelp into the footer of insert fonts.
constexpr const char* kInsertUndoNote =
    "The run's original bytes are kept in FILE.undo: `patchkit undo FILE` restores them while "
    "FILE is as this run left it. One level of undo: a new insert replaces FILE.undo (an insert "
    "that changes nothing leaves an older one as it is).";
constexpr const char* kExitCodesHelp =
    "Exit codes: 0 done, 1 done with warnings (something refused or kept), 2 failed or refused "
    "as a whole (nothing written).";

// The flags most subcommands share, with their short names: -n,--dry-run and -f,--force.
CLI::Option* add_dry_run_flag(CLI::App& command, bool& dry_run, const std::string& help) {
  // -n is also how walk_arguments finds this flag, through the short names CLI11 keeps for it.
  return command.add_flag("-n,--dry-run", dry_run, help);
}

CLI::Option* add_force_flag(CLI::App& command, bool& force, const std::string& help) {
  return command.add_flag("-f,--force", force, help);
}

// A subcommand group such as `patchkit insert`: a parser that needs one kind below it.
CLI::App* add_group(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* group = app.add_subcommand(name, description);
  // A group on its own then fails to parse, and argument_error_text reports it as "name a command:
  // ..." with the group's kinds.
  group->require_subcommand(1);
  return group;
}

// The arguments MASK... of a texture subcommand: the data files, wildcards allowed.
void add_masks(CLI::App& command, std::vector<std::string>& masks) {
  // A required vector positional: at least one mask, and every further word at this level goes
  // into it.
  command.add_option("MASK", masks, "data files (wildcards allowed)")->required();
}

// Adds --script LIST alone, with its help text.
void add_script_option(CLI::App& command, std::string& scripts, const std::string& help) {
  // LIST replaces the SCRIPT that metavariable would derive from the long name.
  command.add_option("--script", scripts, help)->option_text("LIST");
}

// Adds --max-messages N and -q/--quiet, and --script LIST where `with_scripts`.
void add_table_report_options(CLI::App& command, TableReportOptions& options,
                              bool with_scripts = true) {
  // The values land in the command's TableReportOptions, which the run reads through its options
  // object.
  command
      .add_option("--max-messages", options.max_messages,
                  "prints at most N messages about the table's lines, then how many more "
                  "(default 40; 0 prints every one)")
      ->option_text("N");
  command.add_flag("-q,--quiet", options.quiet,
                   "prints no message about the table's lines, only the summary");
  // Every call in this code keeps the default, so each command given these options also gets
  // --script.
  if (with_scripts) {
    add_script_option(command, options.scripts,
                      "the scripts whose letters count as text under a slot, separated by "
                      "commas, as for extract strings --scan (default latin,greek,cyrillic)");
  }
}

// Adds --min UNITS, the shortest slot the scan keeps (default 4).
void add_min_option(CLI::App& command, std::uint32_t& min_units) {
  command
      .add_option("--min", min_units,
                  "the shortest slot the scan keeps, in UTF-16 units (default 4; 2 keeps OK and "
                  "No)")
      ->check(CLI::Range(1, sorvane::kMaxSlotLength))
      ->option_text("UNITS");
}

// The argument [DIR] of a project subcommand: the project folder, the working folder by default.
void add_project_folder(CLI::App& command, std::string& folder) {
  // Set before the option is added, so "." is both the value when DIR is left out and the default
  // string that capture_default_str records.
  folder = ".";
  command.add_option("DIR", folder, "the project folder, which holds patchkit.toml")
      ->capture_default_str();
}

// A project subcommand whose one argument is the project folder: `run` gets it.
Command add_project_folder_command(CLI::App& project, const std::string& name,
                                   const std::string& description, const std::string& footer,
                                   int (*run)(const std::string& folder)) {
  // The folder string is shared with the closure so that it outlives this function; `run` is a
  // plain function that takes only that folder.
  auto folder = std::make_shared<std::string>();
  CLI::App* command = project.add_subcommand(name, description);
  add_project_folder(*command, *folder);
  command->footer(footer);
  return {command, [folder, run] { return run(*folder); }};
}

// Each subcommand's parser, filling its options (commands.h); its Command runs it with them.
Command add_check_command(CLI::App& app) {
  // The shared options are filled by the parser during parse() and read by the closure afterwards,
  // once this function has long returned.
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check",
      "Reports what insert strings would make of TABLE in TARGET, line by line; writes nothing");
  check->add_option("TABLE", options->table, "the string table")->required();
  check->add_option("TARGET", options->target, "the file its texts go into")->required();
  check->add_flag("--json", options->json, "the report as JSON, for programs (every finding)");
  // Gives check --max-messages, -q,--quiet and --script, filled into options->report.
  add_table_report_options(*check, options->report);
  check->footer(
      "TABLE is read as insert strings reads it, and every line is reported as insert strings "
      "and its dry run report it: TABLE:LINE: message, refusals first, each kind of message with "
      "its own --max-messages. A slot must cover text or its padding (spaces, U+0000) in TARGET "
      "as it was before the last insert into it (TARGET.undo) or as it is: a slot over binary, at "
      "an odd offset or with an edge in the middle of a word is refused. "
      "Where sorvane would read TABLE otherwise (LF line ends, UTF-8 without the mark), one more "
      "line says so.\n"
      "Exit codes: 0 nothing to warn about, 1 warnings (lines skipped, refused, cut, past the "
      "end of TARGET or overlapping; a table sorvane reads otherwise), 2 a file cannot be read.");
  // run_check is declared in commands.h and receives the options as the parser left them.
  return {check, [options] { return run_check(*options); }};
}

Command add_insert_strings_command(CLI::App& insert) {
  auto options = std::make_shared<InsertStringsOptions>();
  CLI::App* command = insert.add_subcommand(
      "strings",
      "Writes the texts of a string table into the UTF-16 slots of TARGET, as sorvane does");
  command->add_option("TABLE", options->table, "the string table")->required();
  command->add_option("TARGET", options->target, "the file its texts go into")->required();
  add_dry_run_flag(*command, options->dry_run, "works out and reports everything, writes nothing");
  command->add_flag("--allow-grow", options->allow_grow,
                    "lets slots past the end of TARGET make it longer");
  // The parser accepts only "space" or "zero"; any other value is a parse error, reported before
  // the run.
  command->add_option("--pad", options->pad, "what fills a slot after its text (default space)")
      ->check(CLI::IsMember({"space", "zero"}))
      ->option_text("space|zero");
  add_force_flag(*command, options->force,
                 "writes lines whose slot covers what is not their text in TARGET");
  // The same report options as check, so the two print their line messages under the same limits.
  add_table_report_options(*command, options->report);
  command->add_flag("--no-cyrillic", options->no_cyrillic,
                    "a single-byte table's bytes C0..FF stay U+00C0..U+00FF (sorvane's third "
                    "argument); a UTF-8 table needs no mapping");
  command->footer(
      "Lines are OFFSET$LENGTH \"TEXT\" as sorvane reads them. The table may be UTF-8 with or "
      "without the byte order mark (otherwise Windows-1251) and its lines may end in LF or CR LF. "
      "Every line that is not written as it stands is reported with its number and text: skipped "
      "(it yields nothing, or a number would be misread), or cut (with the slot length and by how "
      "many units the text is too long), refused, past the end, overlapping: TABLE:LINE: "
      "message, as check reports them.\n"
      "Every slot is checked against TARGET as it is: it must cover text (of the --script "
      "scripts) and its padding (U+0000 or spaces after it), start where that text starts and "
      "end where it ends or in its padding. A slot over binary, over part of a text, past its "
      "text, or a text with a stray quote refuses the whole run, nothing written, unless --force "
      "is given.\n"
      "A slot that reaches past the end of TARGET refuses the whole run, nothing written, unless "
      "--allow-grow is given.\n"
      "TARGET is changed through a journal: a run that fails or is killed leaves it as it was "
      "(the next run rolls it back first). The run's original bytes stay in TARGET.undo "
      "(replacing an older one): patchkit undo TARGET puts them back. No error log is written: "
      "this report is the record.\n"
      "Exit codes: 0 every line inserted whole, 1 inserted with warnings (lines skipped, cut, "
      "overlapping or forced), "
      "2 refused or failed: TARGET unchanged.");
  // Whichever of these closures belongs to the parsed subcommand is the one run_command_line
  // calls.
  return {command, [options] { return run_insert_strings(*options); }};
}

constexpr const char* kInsertTexturesHelp =
    "Inserts pictures into the texture records of the files the masks match, as texinsert\n"
    "does: the same masks, the same scan, the same texture folders (BASE/DXT3, BASE being the\n"
    "file name up to its first dot), the data file changed only through the write engine.\n"
    "For each record, named by its data_offset:\n"
    "  BASE/DXT3/%08X.png  a picture of the record's width x height (what `patchkit extract\n"
    "                      textures --png` writes), encoded to DXT3; blocks whose pixels did\n"
    "                      not change keep their bytes\n"
    "  BASE/DXT3/%08X.dds  a DDS file as texinsert reads it; one whose header names another\n"
    "                      format than DXT3 or another size is refused\n"
    "Names are found without regard to case. The PNG wins when its pixels differ from the\n"
    "record's; otherwise the DDS file is used. A file whose pixels are the record's is passed\n"
    "over: an untouched round trip changes no byte.\n"
    "Each changed file keeps its run's journal as FILE.undo (`patchkit undo FILE`).\n"
    "Exit codes: 0 clean, 1 done with records refused or warnings, 2 failed (a mask matching\n"
    "nothing, a file that cannot be read or written; the run stops there, files before it\n"
    "stay changed).";

Command add_insert_textures_command(CLI::App& insert) {
  auto options = std::make_shared<InsertTexturesOptions>();
  CLI::App* app = insert.add_subcommand(
      "textures", "Inserts PNG pictures and DDS files into texture records, as texinsert does");
  // The footer is printed under the subcommand's --help, after the options.
  app->footer(kInsertTexturesHelp);
  add_masks(*app, options->masks);
  add_dry_run_flag(*app, options->dry_run, "plan and report; write nothing");
  // Textures take only masks and --dry-run; everything else comes from the files the masks match.
  return {app, [options] { return run_insert_textures(*options); }};
}

Command add_insert_fonts_command(CLI::App& insert) {
  auto options = std::make_shared<InsertFontsOptions>();
  CLI::App* fonts = insert.add_subcommand(
      "fonts",
      "Refills the character blocks of the font entries of the resource file FILE from the font "
      "data files BASE/NAME.font, as brimfold does (BASE: FILE's path up to the first dot of its "
      "name)");
  fonts->add_option("FILE", options->file, "the resource file")->required();
  add_dry_run_flag(*fonts, options->dry_run, kDryRunHelp);
  // The same note and exit codes as project apply's kinds of insert, joined with a line break.
  fonts->footer(std::string(kInsertUndoNote) + "\n" + kExitCodesHelp);
  return {fonts, [options] { return run_insert_fonts(*options); }};
}

Command add_extract_strings_command(CLI::App& extract) {
  auto options = std::make_shared<ExtractStringsOptions>();
  CLI::App* command = extract.add_subcommand(
      "strings", "Writes the texts of TARGET's UTF-16 slots into a new string table");
  command->add_option("TARGET", options->target, "the file the texts are read from")->required();
  command->add_option("NEW_TABLE", options->output, "the string table to write")->required();
  command->add_option("--table", options->table,
                      "reads the slots this string table names (its texts are not used)");
  command->add_flag("--scan", options->scan,
                    "finds the slots by the translator's scan (what happens without --table)");
  // Gives extract strings --min with the same range check as project init and update.
  add_min_option(*command, options->min_units);
  command->add_flag("--odd", options->odd, "the scan reads units at odd byte offsets too");
  command
      ->add_option("--script", options->scripts,
                   "the scripts whose letters the scan takes as text, separated by commas: "
                   "latin, greek, cyrillic, middle-eastern, indic, georgian, hangul, kana, han, "
                   "supplementary, extended, symbols, or all (default latin,greek,cyrillic)")
      ->option_text("LIST");
  // Here --force is about the output table, not about slots.
  add_force_flag(*command, options->force, "replaces a NEW_TABLE that holds something else");
  command->footer(
      "The scan reads TARGET as UTF-16LE units. Text is letters of the chosen scripts, digits, "
      "punctuation and symbols, spaces and line feeds; U+0000, control units, private use and "
      "any other unit end a text. Two or more spaces followed by text end a slot too: they are "
      "its padding. A slot's length counts its padding spaces; its text is without them.\n"
      "The default scripts are those whose letters have case. With --script all (or han, hangul) "
      "most code units of random bytes read as text: 38,183 slots in 1 MiB of random bytes at the "
      "default --min of 4, against 9 with the default scripts. Scan a Chinese, Japanese or Korean "
      "target with, for instance, --script han,kana and a larger --min (689 slots in that MiB "
      "at --min 8).\n"
      "Translations go back into the same slots when a text that leaves fewer than two spaces of "
      "its slot is not directly followed by the next slot's text: the next scan would read the "
      "two as one.\n"
      "NEW_TABLE is UTF-8 with the byte order mark and CR LF lines, for sorvane and patchkit "
      "insert strings alike, written whole or not at all and never through a link. An existing "
      "NEW_TABLE that differs from what would be written is kept unless --force.\n"
      "Exit codes: 0 done, 1 done with warnings (slots left out, NEW_TABLE kept), 2 failed: "
      "nothing written.");
  return {command, [options] { return run_extract_strings(*options); }};
}

constexpr const char* kExtractTexturesHelp =
    "Writes the pixel data of every texture record in the files the masks match as\n"
    "texinsert-extract does: BASE/DXT3/%08X.dds named by the record's data_offset (BASE: the\n"
    "file name up to its first dot), a DXT3 header and the record's bytes, in the five texture\n"
    "folders.\n"
    "  --png          also BASE/DXT3/%08X.png beside it: the record's picture, 8-bit RGBA of\n"
    "                 its width x height, for an image editor; `patchkit insert textures` takes\n"
    "                 it back\n"
    "  --sheet SHEET.png  a contact sheet of every record's picture on a checkerboard, labelled\n"
    "                 with its data file, data_offset and size; SHEET-1.png, SHEET-2.png, ...\n"
    "                 where one sheet would exceed 8,192 pixels a side\n"
    "  --force        replace outputs that differ from what would be written\n"
    "  --threads N    make the files on N threads (default: one per core); the outputs are\n"
    "                 the same whatever N\n"
    "An existing output that differs (an edit) is kept and named unless --force; outputs are\n"
    "written whole or not at all, never through a link. The data files are only read.\n"
    "Exit codes: 0 clean, 1 done with records refused or outputs kept, 2 failed (a mask\n"
    "matching nothing, a file or output that cannot be read or written).";

Command add_extract_textures_command(CLI::App& extract) {
  auto options = std::make_shared<ExtractTexturesOptions>();
  CLI::App* app = extract.add_subcommand(
      "textures", "Writes texture records as DDS files, PNG pictures and contact sheets");
  app->footer(kExtractTexturesHelp);
  add_masks(*app, options->masks);
  app->add_flag("--png", options->png, "also a PNG picture beside each DDS file");
  app->add_option("--sheet", options->sheet, "contact sheet of every record's picture")
      ->option_text("SHEET.png");
  add_force_flag(*app, options->force, "replace outputs that differ");
  // The parser refuses N outside 1 to 256, and the option stays at its default when not given.
  app->add_option("--threads", options->threads,
                  "threads that make the files (default: one per core)")
      ->check(CLI::Range(1, 256))
      ->option_text("N");
  return {app, [options] { return run_extract_textures(*options); }};
}

Command add_extract_fonts_command(CLI::App& extract) {
  auto options = std::make_shared<ExtractFontsOptions>();
  CLI::App* fonts = extract.add_subcommand(
      "fonts",
      "Writes the character block of every font entry of the resource file FILE to the font data "
      "file BASE/NAME.font that `patchkit insert fonts` fills it from; FILE is only read");
  fonts->add_option("FILE", options->file, "the resource file")->required();
  // kForceHelp says what --force means for an output that differs.
  add_force_flag(*fonts, options->force, kForceHelp);
  fonts->footer(
      "Font data files are written whole or not at all, never through a link. An existing one "
      "holding other bytes (an edit) is kept and reported unless --force is given.\n" +
      std::string(kExitCodesHelp));
  return {fonts, [options] { return run_extract_fonts(*options); }};
}

Command add_undo_command(CLI::App& app) {
  auto options = std::make_shared<UndoOptions>();
  CLI::App* undo = app.add_subcommand(
      "undo", "Gives FILE back the bytes it had before the last patchkit insert into it");
  undo->add_option("FILE", options->file, "the file an insert changed")->required();
  undo->footer(
      "Every patchkit insert that changes FILE keeps the original bytes of what it changed in "
      "FILE.undo, with the checksum (SHA-256) of FILE as the insert left it. undo restores them "
      "only while FILE still has that checksum, then removes FILE.undo. There is one level of "
      "undo: a new insert replaces FILE.undo, so only the last insert can be undone.\n"
      "Exit codes: 0 restored, 2 nothing undone (no FILE.undo, FILE changed since the insert, "
      "or a file cannot be read or written).");
  // run_undo reads FILE from the options the parser filled.
  return {undo, [options] { return run_undo(*options); }};
}

Command add_project_init_command(CLI::App& project) {
  auto options = std::make_shared<ProjectInitOptions>();
  CLI::App* init = project.add_subcommand(
      "init",
      "Starts a translation project in DIR for the application in APP_DIR: writes "
      "DIR/patchkit.toml, a first string table of every strings target, the DDS files and PNG "
      "pictures of every textures file and the font data files of every fonts file, in DIR");
  init->add_option("DIR", options->folder, "the project folder (made if missing)")->required();
  init->add_option("APP_DIR", options->application, "the application folder")->required();
  init->add_option("--strings", options->strings,
                   "a file of the application whose texts are translated (relative to APP_DIR)")
      ->option_text("FILE");
  init->add_option("--textures", options->textures,
                   "a mask of the application's data files whose textures are replaced")
      ->option_text("MASK");
  init->add_option("--fonts", options->fonts,
                   "a resource file of the application whose fonts are refilled")
      ->option_text("FILE");
  init->add_flag("--strings-table", options->strings_table,
                 "write a string table (strings/TARGET.txt) for each strings target instead of "
                 "a PO file (strings/TARGET.po)");
  init->add_option("--language", options->language,
                   "the language of the translation (de, pt_BR, sr@latin): the Language and "
                   "Plural-Forms of each PO file's header")
      ->option_text("LANG");
  add_script_option(*init, options->scripts,
                    "the scripts whose letters the scan of a strings target takes as text, as for "
                    "extract strings --scan (default latin,greek,cyrillic)");
  // --min takes the same 1 to kMaxSlotLength range as in extract strings.
  add_min_option(*init, options->min_units);
  init->add_flag("--zero-room", options->zero_room,
                 "a slot followed by U+0000 units takes all of them but one (the text's end) as "
                 "room; off by default, since the zeros may be another field's");
  init->footer(
      "Every file the steps name is recorded with its size and SHA-256, so that check, apply "
      "and status know the version the project was made for, and the original bytes of every "
      "slot and texture are kept in DIR/.patchkit/. A strings target gets a PO file of every "
      "slot: its msgctxt the slot (OFFSET$LENGTH), its msgid the original text; fill in the "
      "msgstr. An existing patchkit.toml, PO file or table is never overwritten.\n"
      "Exit codes: 0 written, 1 written with warnings (slots past 4 GiB left out, texture "
      "records out of their file, font entries refused, a fonts file that is not a resource "
      "file, extracted files kept), 2 refused: nothing written.");
  return {init, [options] { return run_project_init(*options); }};
}

Command add_project_check_command(CLI::App& project) {
  auto options = std::make_shared<ProjectCheckOptions>();
  CLI::App* check = project.add_subcommand(
      "check",
      "Checks that every file of the application is the version the project was made "
      "for, and every string table against its file; writes nothing");
  add_project_folder(*check, options->folder);
  // project check has no --json, only the shared report options.
  add_table_report_options(*check, options->report);
  check->footer(
      "Every slot of a strings step must cover text or its padding in the file as the project "
      "found it, as insert strings checks it: apply refuses a slot over anything else unless "
      "--force. Every texture is taken as apply takes it: one that apply refuses (its DDS file "
      "and PNG picture both changed, a picture of another size or that cannot be read) is "
      "named, and so is a picture saved without the alpha channel its texture needs.\n"
      "Exit codes: 0 every file as recorded and every table clean, 1 a file is not the version "
      "recorded (or missing), a table has warnings or a texture is refused or warned of, 2 the "
      "project file cannot be read.");
  return {check, [options] { return run_project_check(*options); }};
}

Command add_project_status_command(CLI::App& project) {
  // Only DIR is taken, so the shared helper builds the subcommand and its run closure from
  // run_project_status.
  return add_project_folder_command(
      project, "status",
      "Says for every file of the project whether it holds the original, the "
      "translation, something else, or is missing; writes nothing",
      "Exit codes: 0 every file is original or translated, 1 a file changed since or is "
      "missing, 2 the project file cannot be read.",
      run_project_status);
}

Command add_project_apply_command(CLI::App& project) {
  auto options = std::make_shared<ProjectApplyOptions>();
  CLI::App* apply = project.add_subcommand(
      "apply",
      "Brings every file of the project to its original with the current translations, all or "
      "nothing; run it again after any edit");
  add_project_folder(*apply, options->folder);
  add_dry_run_flag(*apply, options->dry_run, "plan and report every step; write nothing");
  add_force_flag(*apply, options->force,
                 "writes PO entries and table lines whose slot covers what is not their text in "
                 "the target");
  apply->add_flag("--strict", options->strict,
                  "refuse a translation too long for its slot instead of cutting it: nothing is "
                  "written (strict = true in patchkit.toml does the same)");
  // apply reports table lines under the same --max-messages and --quiet as insert strings.
  add_table_report_options(*apply, options->report);
  apply->footer(
      "Every target must be the version recorded in patchkit.toml (size and SHA-256) or what "
      "the last apply made of it, or nothing is written. Every step is planned over the "
      "original file (the project keeps the original bytes of every range it changes in "
      "DIR/.patchkit/); then only the bytes that differ from what each target holds are "
      "written, and what each became is recorded as translated_sha256. A PO file's entries "
      "are written when their msgstr is set and they are not fuzzy; every other slot gets its "
      "original text. A texture takes the one of its DDS file and PNG picture that changed "
      "since the project wrote them (the picture encoded to DXT3); one whose two files both "
      "changed is refused, one with neither changed (or removed) keeps its original bytes. "
      "Every slot is checked against the original file as check does: a slot "
      "over what is not its text refuses the run unless --force. Nothing is left in the "
      "application's folder. A run that is cut short (a "
      "kill, a full disk) is rolled back, at once or by the next apply or undo, from "
      "DIR/patchkit.toml-changeset.\n"
      "An entry names its slot by its msgctxt or, where a tool dropped that, by its #: reference "
      "(TARGET:OFFSET+LENGTH); a PO file of which no entry names a slot refuses the run.\n"
      "Exit codes: 0 applied, 1 applied with warnings (texts cut, lines, entries or textures "
      "refused), "
      "2 refused or failed (a text too long with --strict): nothing written.");
  return {apply, [options] { return run_project_apply(*options); }};
}

Command add_project_undo_command(CLI::App& project) {
  // Like status, only DIR: the helper's closure hands the folder to run_project_undo.
  return add_project_folder_command(
      project, "undo",
      "Gives every file the project changed its original bytes back, all or nothing",
      "Every target that project apply changed must still have the SHA-256 recorded as its "
      "translated_sha256; otherwise nothing is written. The targets get their original bytes "
      "back from those the project keeps in DIR/.patchkit/, and translated_sha256 is removed "
      "from patchkit.toml.\n"
      "Exit codes: 0 given back (or nothing to give back), 1 given back with warnings, "
      "2 refused or failed: nothing written.",
      run_project_undo);
}

Command add_project_update_command(CLI::App& project) {
  auto options = std::make_shared<ProjectUpdateOptions>();
  CLI::App* update = project.add_subcommand(
      "update",
      "Moves the project to the next version of the application, in APP_DIR: every translation "
      "carried to where its text now is");
  update->add_option("APP_DIR", options->application, "the new version's folder")->required();
  // APP_DIR is added first, so it takes the first word and DIR, with its default ".", takes the
  // second.
  add_project_folder(*update, options->folder);
  add_script_option(*update, options->scripts,
                    "the scripts whose letters the scan of a strings target takes as text, as for "
                    "project init (default latin,greek,cyrillic)");
  add_min_option(*update, options->min_units);
  update->footer(
      "Each PO file is carried as msgmerge carries a catalogue, by the texts: a translation whose "
      "source text is unchanged goes to the slot where that text now is; a changed text takes the "
      "translation of the most similar old source (at its place from 0.6 similarity up, "
      "elsewhere from 0.9) as fuzzy, with the old text as its previous msgid, not applied until "
      "the flag is cleared; a translation whose text is gone becomes an obsolete (#~) entry. "
      "A folder that holds the project's own translation is refused. Texture DDS files and "
      "PNG pictures go where a texture of the same original pixels now is; font data files stay "
      "with their "
      "entries' names. An edited texture file that no texture of the new version takes is named, "
      "and never written over (kept as NAME.uncarried.png where a new file takes its name). "
      "The project then records APP_DIR and its files (sizes, SHA-256, "
      "original bytes). The old folder is not touched; APP_DIR is only read.\n"
      "Exit codes: 0 updated, 1 updated with warnings (a string table not carried, an edited "
      "texture file no texture of the new version takes), "
      "2 refused or failed: the project is as it was.");
  return {update, [options] { return run_project_update(*options); }};
}

Command add_project_pack_command(CLI::App& project) {
  auto options = std::make_shared<ProjectPackOptions>();
  CLI::App* pack = project.add_subcommand(
      "pack",
      "Writes the translation as one patch file that players install with patchkit install");
  // Not required: the footer allows --vcdiff without PATCH, so run_project_pack decides what to
  // write.
  pack->add_option("PATCH", options->patch, "the patch file to write");
  add_project_folder(*pack, options->apply.folder);
  // Kept to learn at run time whether DIR was given. Its value alone cannot tell, since it
  // defaults to ".".
  const CLI::Option* folder = pack->get_option("DIR");
  pack->add_option("--vcdiff", options->vcdiff,
                   "also (or, without PATCH, only) write FOLDER/TARGET.vcdiff for every file "
                   "changed: a VCDIFF delta that xdelta3 -d -s ORIGINAL applies")
      ->option_text("FOLDER");
  add_force_flag(*pack, options->apply.force,
                 "packs PO entries and table lines whose slot covers what is not their text in "
                 "the target");
  add_table_report_options(*pack, options->apply.report);
  pack->footer(
      "Every target is worked out as project apply would write it, from the original files "
      "(no apply needed first); nothing is written but PATCH. PATCH holds, for every file the "
      "translation changes, its path, its size and SHA-256 before and after, and the new bytes "
      "of the ranges that differ from the original, compressed: nothing else of the "
      "application's files. [release] in patchkit.toml names it (name, version, notes; "
      "default: the project folder's name, version 1). Packing the same project twice gives "
      "the same bytes. With --vcdiff FOLDER, every changed file also gets a VCDIFF delta "
      "(RFC 3284) from the original, for generic patchers: xdelta3 -d -s ORIGINAL "
      "FOLDER/TARGET.vcdiff OUT.\n"
      "Exit codes: 0 written, 1 written with warnings (texts cut, entries or textures refused), "
      "2 refused or failed: nothing written.");
  return {pack, [options, folder] {
            // count() is read inside the closure, after parsing, when the parser has recorded how
            // many times DIR appeared.
            options->folder_given = folder->count() > 0;
            return run_project_pack(*options);
          }};
}

Command add_install_command(CLI::App& app) {
  auto options = std::make_shared<InstallOptions>();
  CLI::App* install = app.add_subcommand(
      "install", "Installs a translation's patch into the application's files, all or nothing");
  // Required, like APP_DIR, so a missing one is a parse error before run_install.
  install->add_option("PATCH", options->patch, "the patch file (made by patchkit project pack)")
      ->required();
  install->add_option("APP_DIR", options->application, "the application's folder")->required();
  add_dry_run_flag(*install, options->dry_run, "check the patch and every file; write nothing");
  install->footer(
      "The whole patch is checked first (its checksum, its paths, its sizes), then every file it "
      "is for: each must be the version the patch was made for (size and SHA-256), or hold the "
      "patch's result already, or what an older version of the same translation made of it; "
      "otherwise nothing is changed and each file that is not is named. Every file then changes "
      "at once, all or nothing, in place; what patchkit uninstall needs (the bytes replaced, the "
      "patch's name, version and SHA-256 of every file) is kept in APP_DIR/.patchkit-install/. "
      "A run cut short is rolled back by the next install or uninstall.\n"
      "Exit codes: 0 installed (or installed already), 2 refused or failed: nothing changed.");
  return {install, [options] { return run_install(*options); }};
}

Command add_uninstall_command(CLI::App& app) {
  auto options = std::make_shared<UninstallOptions>();
  CLI::App* uninstall = app.add_subcommand(
      "uninstall", "Takes the installed translation out of the application's files again");
  uninstall->add_option("APP_DIR", options->application, "the application's folder")->required();
  // --dry-run checks every file and writes nothing.
  add_dry_run_flag(*uninstall, options->dry_run, "check every file; write nothing");
  uninstall->footer(
      "Every file the install changed gets its original bytes back, all or nothing, and "
      "APP_DIR/.patchkit-install/ goes: the folder is then as it was before the install. A file "
      "changed since the install (an update of the application) stops the run before any "
      "change, named with what to do.\n"
      "Exit codes: 0 uninstalled (or nothing installed), 2 refused or failed: nothing changed.");
  return {uninstall, [options] { return run_uninstall(*options); }};
}

// Adds every subcommand to `app`, the root parser: the groups insert, extract and project with
// their kinds, then the others. One Command for each subcommand that runs.
std::vector<Command> add_commands(CLI::App& app) {
  // The groups are added to the root first, so --help lists them before the other subcommands;
  // their kinds are attached through these references.
  CLI::App& insert = *add_group(app, "insert", "Puts translated content into a file in place");
  CLI::App& extract = *add_group(app, "extract", "Writes a file's content out for translation");
  CLI::App& project = *add_group(
      app, "project",
      "Translation projects: one patchkit.toml drives every insertion into an application");
  // One line per subcommand; the kinds of a group are added to it.
  return {
      add_check_command(app),
      add_insert_strings_command(insert),
      add_insert_textures_command(insert),
      add_insert_fonts_command(insert),
      add_extract_strings_command(extract),
      add_extract_textures_command(extract),
      add_extract_fonts_command(extract),
      add_undo_command(app),
      add_project_init_command(project),
      add_project_check_command(project),
      add_project_status_command(project),
      add_project_apply_command(project),
      add_project_undo_command(project),
      add_project_update_command(project),
      add_project_pack_command(project),
      add_install_command(app),
      add_uninstall_command(app),
  };
}

}  // namespace

int run_command_line(int argc, char** argv) {
  // The name "patchkit" is the root of every path that walk_arguments builds and that error
  // messages print.
  CLI::App app{"Checks, inserts and extracts the translated content of binary data files.",
               "patchkit"};
  // --help of `app` and of every subcommand added to it afterwards: an option's plain
  // metavariable (`--min UNITS`: its option_text, or its long name in capitals), no parser
  // types, ranges or REQUIRED marks.
  app.formatter(std::make_shared<PlainHelp>());
  // --version ends parsing with exit code 0, which the catch below turns into kClean.
  app.set_version_flag("--version", "patchkit " KIT_VERSION);
  // A bare "patchkit" then fails to parse and is reported as "name a command: ...".
  app.require_subcommand(1);
  // The Commands are kept until after parsing; their parsers belong to `app`, so they live as long
  // as it does.
  const std::vector<Command> commands = add_commands(app);
  // Kept to hand the words, without the program name, to argument_error_text when parsing fails.
  const std::span<char*> words(argv, static_cast<std::size_t>(argc));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; any other mistake on the command line is a refusal, said the
    // way every other failure is.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kClean : kFailed;
    // The walk replays the words against the same parser, so its path names the subcommand
    // reached.
    const std::string text = argument_error_text(app, {words.begin() + 1, words.end()}, e);
    static_cast<void>(std::fputs(text.c_str(), stderr));
    return kFailed;
  }
  for (const auto& command : commands) {
    // Only subcommands that run have a Command; a group's own parser is never in the list, so the
    // first leaf found parsed is the one run.
    if (command.app->parsed()) return command.run();
  }
  // Reached only when no listed subcommand was parsed.
  return kFailed;
}

}  // namespace patchkit
