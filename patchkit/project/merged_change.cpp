/*
 * Builds one StepChange from several for a file of a given size. The merged plan lists each
 * change's normalised ranges, change by change. Its new size is the largest of the file size, each
 * change's new size and each range's end. Its filler asks each change's filler in turn over the
 * part of the piece that change's ranges cover, so a later change overwrites an earlier one where
 * they overlap. The first error ends the piece.
 */
#include "patchkit/project/merged_change.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>

namespace patchkit {

StepChange merge(const std::vector<StepChange>& changes, std::uint64_t size) {
  StepChange merged{{}, kit::PieceFiller{}};
  merged.plan.old_size = merged.plan.new_size = size;
  struct Step {
    std::vector<kit::ByteRange> ranges;
    kit::PieceFiller fill;
    bool at_one_go;  // asked once over all its ranges in a piece
  };
  // Shared so that the copies of the filler, which outlive this call, keep the steps alive.
  auto steps = std::make_shared<std::vector<Step>>();
  for (const StepChange& change : changes) {
    steps->push_back({kit::normalise_ranges(change.plan.ranges), change.bytes.as_filler(),
                      change.fills_only_its_ranges});
    // A change may grow the file, and a range may end past every stated size.
    merged.plan.new_size = std::max(merged.plan.new_size, change.plan.new_size);
    for (const kit::ByteRange& r : steps->back().ranges) {
      merged.plan.ranges.push_back(r);
      merged.plan.new_size = std::max(merged.plan.new_size, r.end());
    }
  }
  merged.bytes = kit::NewBytes([steps](std::uint64_t position, std::span<std::uint8_t> bytes) {
    const std::uint64_t end = position + bytes.size();
    for (const Step& step : *steps) {
      // The first range that ends after `position`: ranges are sorted and apart.
      auto r = std::upper_bound(
          step.ranges.begin(), step.ranges.end(), position,
          [](std::uint64_t p, const kit::ByteRange& range) { return p < range.end(); });
      // Maps file positions [from, to) onto the matching part of the piece buffer.
      const auto fill = [&](std::uint64_t from, std::uint64_t to) {
        return step.fill(from, bytes.subspan(static_cast<std::size_t>(from - position),
                                             static_cast<std::size_t>(to - from)));
      };
      // The filler is asked once, from the first range in the piece to the last, gaps included.
      // Ranges [10,20) and [30,40) with piece [15,35) give one call over [15,35).
      if (step.at_one_go) {
        // From the first range in the piece to the last one there.
        const auto last = std::lower_bound(
            r, step.ranges.end(), end,
            [](const kit::ByteRange& range, std::uint64_t p) { return range.position < p; });
        // No range of this step starts before the piece ends.
        if (last == r) continue;
        const std::uint64_t from = std::max(position, r->position);
        const std::uint64_t to = std::min(end, std::prev(last)->end());
        if (auto e = fill(from, to)) return e;
        continue;
      }
      // Each overlapping range is filled in its own call, clipped to the piece.
      for (; r != step.ranges.end() && r->position < end; ++r) {
        if (auto e = fill(std::max(position, r->position), std::min(end, r->end()))) return e;
      }
    }
    return std::error_code{};
  });
  return merged;
}

}  // namespace patchkit
