// What the processor offers beyond the baseline the programs are built for, checked once at
// run time, so that the hottest loops can take wider vectors where they are there. With the
// environment variable KIT_KERNELS=portable nothing is offered: every kernel runs its portable
// version.
#pragma once

// Builds that can compile code for wider x86 vectors beside the baseline.
#if defined(__x86_64__) && defined(__GNUC__)
#define KIT_X86_TARGETS 1
#endif

namespace kit {

// AVX-512 with byte and word operations (F, BW and VL), and a system that keeps its registers.
bool cpu_has_avx512bw();

}  // namespace kit
