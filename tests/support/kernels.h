// Which vector kernels a test could check against their scalar model on the processor it runs
// on, said in the test output: a kernel the processor lacks is skipped, never passed in silence.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kernels {

struct Kernel {
  const char* name;
  bool runs;          // this build has it and the processor can run it
  const char* needs;  // what it takes, for the line that says it was skipped
};

// Prints one line, "[ KERNELS  ] WHAT: checked a, b; skipped c (needs X)", and returns what was
// skipped with why (empty when every kernel was checked), for
//   if (const auto skipped = kernels::report("...", {...}); !skipped.empty())
//     GTEST_SKIP() << skipped;
inline std::string report(const char* what, const std::vector<Kernel>& all) {
  std::string checked;
  std::string skipped;
  for (const Kernel& k : all) {
    std::string& list = k.runs ? checked : skipped;
    if (!list.empty()) list += ", ";
    list += k.name;
    if (!k.runs) list += std::string(" (needs ") + k.needs + ")";
  }
  std::printf("[ KERNELS  ] %s: checked %s; skipped %s\n", what,
              checked.empty() ? "none" : checked.c_str(),
              skipped.empty() ? "none" : skipped.c_str());
  std::fflush(stdout);
  return skipped.empty() ? std::string() : "kernels not checked on this processor: " + skipped;
}

}  // namespace kernels
