#include "common/engine/change_set.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include "common/engine/set_marker.h"

namespace kit {
namespace {

// Creates `path` (which must not exist) holding `text`, flushed, its folder synced.
std::error_code write_new_file(const std::string& path, const std::string& text) {
  std::error_code why;
  File file = File::create_new(path, why);
  if (!file) return why;
  const auto fail = [&](std::error_code e) {
    file.close();
    static_cast<void>(remove_file(path));
    return e;
  };
  if (auto e = file.write_all(0, text.data(), text.size())) return fail(e);
  if (auto e = file.sync()) return fail(e);
  if (auto e = file.close_checked()) return fail(e);
  return sync_folder_of(path);
}

// Gives the file at `path` back its original bytes from what a set that was not finished left:
// its journal, or its UNDO-new once the file still has the digest recorded there. `restored`
// tells whether anything was given back.
std::error_code roll_back_target(const MarkerTarget& target, bool& restored) {
  restored = false;
  Recovery found = Recovery::none;
  if (auto e = recover(target.path, found)) return e;
  if (found == Recovery::rolled_back) {
    restored = true;
    return {};
  }
  if (found == Recovery::incomplete || target.undo_path.empty()) return {};
  const std::string pending = ChangeSet::pending_undo_path(target.undo_path);
  bool present = false;
  // Without one, the target was never touched by the set.
  if (auto e = find_own_file(pending, present); e || !present) return e;
  UndoInfo info;
  if (auto e = read_undo(pending, info)) return e;
  {
    std::error_code why;
    File file = File::open(target.path, FileAccess::read, why);
    if (!file) return why;
    Sha256Digest digest{};
    if (auto e = sha256_file(file, digest)) return e;
    if (digest != info.after_digest) return make_error_code(Fault::file_changed);
  }
  // Back under the journal's name, the rollback is the engine's and as idempotent as its own.
  if (auto e = rename_replacing(pending, journal_path(target.path))) return e;
  if (auto e = recover(target.path, found)) return e;
  restored = found == Recovery::rolled_back;
  return {};
}

}  // namespace

ChangeSet::ChangeSet(std::string marker_path)
    : marker_path_(std::move(marker_path)), id_(new_set_id()) {}

ChangeSet::~ChangeSet() = default;

void ChangeSet::add(File& file, std::string path, ChangePlan plan, NewBytes bytes,
                    std::string undo_path, std::optional<Sha256Digest> after) {
  plan.ranges = normalise_ranges(std::move(plan.ranges));
  if (plan.ranges.empty() && plan.new_size <= plan.old_size) return;
  Entry entry;
  entry.file = &file;
  entry.path = std::move(path);
  entry.plan = std::move(plan);
  entry.bytes = std::move(bytes);
  entry.undo_path = std::move(undo_path);
  entry.known = after;
  entries_.push_back(std::move(entry));
}

ChangeSetFailure ChangeSet::prepare() {
  expect_stages({Stage::untouched});
  std::vector<MarkerTarget> targets;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const auto line_end = [](const std::string& s) {
      return s.find_first_of("\r\n") != std::string::npos;
    };
    if (e.path.empty() || line_end(e.path) || line_end(e.undo_path)) {
      return {std::make_error_code(std::errc::invalid_argument), i, true};
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (entries_[j].path == e.path || same_file(*entries_[j].file, *e.file)) {
        return {std::make_error_code(std::errc::invalid_argument), i, true};
      }
    }
    targets.push_back({e.path, e.undo_path});
  }
  if (auto why = write_new_file(marker_path_, marker_text(MarkerState::changing, id_, targets))) {
    return {why, ChangeSetFailure::kMarker, true};
  }
  marker_written_ = true;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    std::error_code why;
    InPlaceChange change =
        InPlaceChange::prepare(*e.file, e.path, e.plan, e.bytes, {marker_path_, id_}, why);
    if (!change) return undo_all({why, i, false});
    e.change = std::make_unique<InPlaceChange>(std::move(change));
    e.stage = Stage::prepared;
  }
  return {};
}

void ChangeSet::expect_stages([[maybe_unused]] std::initializer_list<Stage> allowed) const {
  for ([[maybe_unused]] const Entry& e : entries_) {
    assert(std::find(allowed.begin(), allowed.end(), e.stage) != allowed.end());
  }
}

ChangeSetFailure ChangeSet::commit() {
  expect_stages({Stage::prepared});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    bool rolled_back = false;
    if (auto why = e.change->commit(e.bytes, rolled_back)) {
      // A change whose own rollback failed keeps its journal; it is tried again below.
      if (rolled_back) e.stage = Stage::untouched;
      return undo_all({why, i, false});
    }
    e.stage = Stage::committed;
  }
  return {};
}

ChangeSetFailure ChangeSet::keep_undo() {
  expect_stages({Stage::committed});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.known) {
      e.digest = *e.known;
    } else if (auto why = sha256_file(*e.file, e.digest)) {
      return undo_all({why, i, false});
    }
    if (e.undo_path.empty()) continue;  // its journal stays until the set stands
    if (auto why = e.change->finish_keeping(pending_undo_path(e.undo_path), e.digest)) {
      return undo_all({why, i, false});
    }
    e.stage = Stage::kept;
  }
  return {};
}

ChangeSetFailure ChangeSet::finish() {
  // Files without an undo file stay committed: their journals go once the set stands.
  expect_stages({Stage::committed, Stage::kept});
  std::vector<MarkerTarget> targets;
  for (const Entry& e : entries_) targets.push_back({e.path, e.undo_path});
  const std::string replacement = marker_path_ + "-new";
  static_cast<void>(remove_file(replacement));
  std::error_code why =
      write_new_file(replacement, marker_text(MarkerState::finishing, id_, targets));
  if (!why) why = rename_replacing(replacement, marker_path_);
  if (why) {
    static_cast<void>(remove_file(replacement));
    return undo_all({why, ChangeSetFailure::kMarker, false});
  }
  stands_ = true;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.undo_path.empty()) {
      if (auto e2 = e.change->finish()) return {e2, i, false};
      continue;
    }
    if (auto e2 = rename_replacing(pending_undo_path(e.undo_path), e.undo_path)) {
      return {e2, i, false};
    }
  }
  if (auto e = remove_file_lasting(marker_path_)) return {e, ChangeSetFailure::kMarker, false};
  marker_written_ = false;
  return {};
}

ChangeSetFailure ChangeSet::undo_all(ChangeSetFailure failure) {
  bool all_back = true;
  for (Entry& e : entries_) {
    switch (e.stage) {
      case Stage::untouched:
        break;
      case Stage::prepared:
      case Stage::committed:
        if (!e.change->roll_back()) {
          e.stage = Stage::untouched;
          break;
        }
        // A journal kept half-way (renamed, folder not synced): found on disk below.
        [[fallthrough]];
      case Stage::kept: {
        bool restored = false;
        if (roll_back_target({e.path, e.undo_path}, restored)) {
          all_back = false;
        } else {
          e.stage = Stage::untouched;
        }
        break;
      }
    }
  }
  // A journal that failed to roll back is still needed by the next run, and so is the marker.
  if (all_back && marker_written_ && !remove_file_lasting(marker_path_)) marker_written_ = false;
  failure.restored = all_back && !marker_written_;
  return failure;
}

std::error_code recover_change_set(const std::string& marker_path, SetRecoveryReport& report) {
  report = SetRecoveryReport{};
  bool present = false;
  if (auto e = find_own_file(marker_path, present); e || !present) return e;
  SetMarker marker;
  if (auto e = read_marker(marker_path, marker)) return e;
  const std::vector<MarkerTarget>& targets = marker.targets;
  for (const MarkerTarget& t : targets) report.targets.push_back(t.path);
  // A replacement that was never renamed into place: the marker it would replace holds.
  if (auto e = remove_file(marker_path + "-new")) return e;
  switch (marker.state) {
    case MarkerState::incomplete:
      report.found = SetRecovery::incomplete;
      break;
    case MarkerState::changing:
      for (const MarkerTarget& t : targets) {
        bool restored = false;
        if (auto e = roll_back_target(t, restored)) {
          report.failed_target = t.path;
          return e;
        }
        if (restored) report.rolled_back.push_back(t.path);
      }
      report.found = SetRecovery::rolled_back;
      break;
    case MarkerState::finishing:
      for (const MarkerTarget& t : targets) {
        if (t.undo_path.empty()) {
          // The change stands and keeps no undo file: its journal, if still there, goes (and
          // only its own: another run's journal there is the target's recovery's to mend).
          if (auto e = remove_standing_journal(t.path, {marker_path, marker.id})) {
            report.failed_target = t.path;
            return e;
          }
          continue;
        }
        const std::string pending = ChangeSet::pending_undo_path(t.undo_path);
        if (path_kind(pending) == PathKind::missing) continue;  // renamed already
        if (auto e = rename_replacing(pending, t.undo_path)) {
          report.failed_target = t.path;
          return e;
        }
      }
      report.found = SetRecovery::completed;
      break;
  }
  return remove_file_lasting(marker_path);
}

ChangeSetFailure ChangeSet::abandon(ChangeSetFailure failure) {
  return undo_all(failure);
}

}  // namespace kit
