// patchkit's command line: every subcommand's parser, its options, help texts and checks, the
// layout of --help and what a mistyped command line is told. The parser's header costs seconds of
// compiling in each file that includes it, so command_line.cpp alone includes it; the subcommands
// get plain options (commands.h).
#pragma once

namespace patchkit {

// Parses argv and runs the subcommand it names. Gives the exit code: 0 for --help and --version,
// kFailed (having said why on standard error) for a command line that does not parse, otherwise
// the subcommand's.
int run_command_line(int argc, char** argv);

}  // namespace patchkit
