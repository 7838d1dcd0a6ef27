// Several changes to one file made into one, for a caller that has more than one source of new
// bytes for a file (project apply's steps over the original bytes it keeps; install's undo files
// and a patch's ranges): every range of each, and a filler that runs each one's filler over its
// own ranges in order, so that a later change wins where two overlap.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine/engine.h"

namespace patchkit {

// One change to a file, with its new bytes.
struct StepChange {
  kit::ChangePlan plan;
  kit::NewBytes bytes;
  // The filler writes nothing outside its ranges (a store's original bytes, a table's slots): it
  // can be asked once over a stretch of many ranges.
  bool fills_only_its_ranges = false;
};

// The changes to a file of `size` bytes as one: every range of each, the largest new size.
StepChange merge(const std::vector<StepChange>& changes, std::uint64_t size);

}  // namespace patchkit
