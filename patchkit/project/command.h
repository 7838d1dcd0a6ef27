// The exit codes every patchkit subcommand shares: the front door's commands (patchkit/commands/)
// and the project library's helpers both build on them.
#pragma once

namespace patchkit {

// Exit codes of every subcommand.
constexpr int kClean = 0;     // done, nothing to warn about
constexpr int kWarnings = 1;  // done, with warnings
constexpr int kFailed = 2;    // failed or refused; nothing was written

}  // namespace patchkit
