// A change set's marker file (common/engine/change_set.h), read by the set's own recovery and by
// any run that meets a journal naming the set: whether the set stood decides what becomes of it.
//
// UTF-8 text, lines ending in LF:
//   KITSET2 changing            (or "KITSET2 finishing": from then on the set stands)
//   set ID                      the set's identity, 32 hexadecimal digits, which its journals name
//   target PATH                 one pair per file, in the order they were added
//   undo UNDO_PATH
//   end
// An earlier version wrote "KITSET1" markers, without the set line; they are still read.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kit {

enum class MarkerState { incomplete, changing, finishing };

struct MarkerTarget {
  std::string path;
  std::string undo_path;
};

struct SetMarker {
  MarkerState state = MarkerState::incomplete;
  std::string id;  // empty in a marker of the earlier version
  std::vector<MarkerTarget> targets;
};

// The marker's text in `state`.
std::string marker_text(MarkerState state, const std::string& id,
                        const std::vector<MarkerTarget>& targets);

// Reads a marker. A marker cut short anywhere (its "end" line missing) is incomplete; a file that
// does not start as a marker does is Fault::not_a_journal; one that starts so but does not go on
// as one is Fault::damaged_journal.
std::error_code read_marker(const std::string& path, SetMarker& marker);

// A new set's identity: 32 hexadecimal digits no other set has.
std::string new_set_id();

}  // namespace kit
