// What every patchkit subcommand is made of, and the exit codes they share: the front door's
// commands (patchkit/commands/) and the project library's helpers both build on it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace patchkit {

// Exit codes of every subcommand.
constexpr int kClean = 0;     // done, nothing to warn about
constexpr int kWarnings = 1;  // done, with warnings
constexpr int kFailed = 2;    // failed or refused; nothing was written

struct Command {
  CLI::App* app;             // the subcommand's own parser
  std::function<int()> run;  // what it does once the command line has been parsed
};

}  // namespace patchkit
