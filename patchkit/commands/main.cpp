// patchkit: the front door for people to the kit's inserters and extractors.
#include <cstdio>
#include <exception>

#include "patchkit/commands/command_line.h"
#include "patchkit/project/command.h"

// Nothing may escape main: building the parser or a run can still throw (std::bad_alloc, a
// parser error outside parsing), and that ends as a failure that says so, never as a crash.
int main(int argc, char** argv) {
  try {
    return patchkit::run_command_line(argc, argv);
  } catch (const std::exception& e) {
    // Standard error is the last place to say it: a failed write there has nowhere to go.
    static_cast<void>(std::fprintf(stderr, "patchkit: %s\n", e.what()));
  } catch (...) {
    static_cast<void>(std::fputs("patchkit: unexpected failure\n", stderr));
  }
  return patchkit::kFailed;
}
