// patchkit's command line: every subcommand's parser, options, help texts and checks. The parser's
// header costs seconds of compiling in each file that includes it, so it is included here, in
// command_line.cpp and in main.cpp alone; the subcommands get plain options (commands.h).
#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

namespace patchkit {

// A subcommand on the command line.
struct Command {
  CLI::App* app;             // the subcommand's own parser
  std::function<int()> run;  // what it does once the command line has been parsed
};

// Adds every subcommand to `app`, the root parser (its help layout already set, so that theirs is
// the same): the groups insert, extract and project with their kinds, then the others. One
// Command for each subcommand that runs.
std::vector<Command> add_commands(CLI::App& app);

}  // namespace patchkit
