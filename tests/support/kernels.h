// Which vector kernels a test could check against their scalar model on the processor it runs
// on, said in the test output: a kernel the processor lacks is skipped, never passed in silence.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/platform/cpu.h"

namespace kernels {

// Whether this build has AVX-512 kernels (F, BW and VL) and the processor can run them.
inline bool avx512_runs() {
#if defined(KIT_X86_TARGETS)
  return kit::cpu_has_avx512bw();
#else
  return false;
#endif
}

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
