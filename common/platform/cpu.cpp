#include "common/platform/cpu.h"

#include <cstdlib>
#include <cstring>

namespace kit {
namespace {

// KIT_KERNELS=portable: every kernel runs its portable version, whatever the processor offers
// (the end-to-end tests run once so, and a fault can be told from a kernel's).
bool portable_only() {
  static const bool portable = [] {
    const char* kernels = std::getenv("KIT_KERNELS");  // NOLINT(concurrency-mt-unsafe): read once
    return kernels != nullptr && std::strcmp(kernels, "portable") == 0;
  }();
  return portable;
}

}  // namespace

bool cpu_has_avx512bw() {
#if defined(KIT_X86_TARGETS)
  // The compiler's check also asks the system whether it saves the AVX-512 state.
  static const bool has = !portable_only() && __builtin_cpu_supports("avx512f") != 0 &&
                          __builtin_cpu_supports("avx512bw") != 0 &&
                          __builtin_cpu_supports("avx512vl") != 0;
  return has;
#else
  return false;
#endif
}

}  // namespace kit
