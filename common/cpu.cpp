#include "common/cpu.h"

namespace kit {

bool cpu_has_avx2() {
#if defined(KIT_X86_TARGETS)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}

bool cpu_has_avx512bw() {
#if defined(KIT_X86_TARGETS)
  // The compiler's check also asks the system whether it saves the AVX-512 state.
  static const bool has = __builtin_cpu_supports("avx512f") != 0 &&
                          __builtin_cpu_supports("avx512bw") != 0 &&
                          __builtin_cpu_supports("avx512vl") != 0;
  return has;
#else
  return false;
#endif
}

}  // namespace kit
