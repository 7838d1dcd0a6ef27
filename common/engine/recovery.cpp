// Recovery: what a run finds of a journal beside a file, left by a run that did not end, and what
// becomes of it (rolled back, deleted as unfinished, or deleted as a standing change set's); the
// journal's names; undo files read back.
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/engine/engine.h"
#include "common/engine/journal_format.h"
#include "common/engine/set_marker.h"

namespace kit {
namespace journal {

// Removes a journal and makes its removal last. `removed` tells whether it is gone, also when
// the folder flush that follows failed.
std::error_code remove_journal(const std::string& name, bool& removed) {
  removed = false;
  if (auto e = remove_file(name)) return e;
  removed = true;
  return sync_folder_of(name);
}

// Opens the journal (or undo file) at `undo_path` and reads its header, which must be complete.
std::error_code open_complete_journal(const std::string& undo_path, File& undo, JournalHeader& h) {
  std::error_code why;
  undo = File::open(undo_path, FileAccess::read, why);
  if (!undo) return why;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(undo, h, state)) return e;
  if (state == HeaderState::foreign) return make_error_code(Fault::not_a_journal);
  if (state != HeaderState::complete) return make_error_code(Fault::damaged_journal);
  return {};
}

}  // namespace journal

using namespace journal;  // NOLINT(google-build-using-namespace): the engine's own parts

std::string journal_path(const std::string& path) {
  return path + "-journal";
}

std::error_code find_own_file(const std::string& path, bool& found) {
  found = false;
  switch (path_kind(path)) {
    case PathKind::missing:
      return {};
    case PathKind::file:
      found = true;
      return {};
    default:
      return make_error_code(Fault::not_a_journal);
  }
}

std::string pending_journal_path(const std::string& path) {
  return journal_path(path) + "-new";
}

namespace {

// What lies under a journal's temporary name.
enum class Pending {
  none,        // nothing, or something that is not the kit's: left alone
  unfinished,  // empty, zero-filled, or the kit's header with a journal not whole
  whole,       // a complete journal whose checksums hold
};

// Whether every byte of `file`'s first `size` bytes is zero.
std::error_code all_zero(const File& file, std::uint64_t size, bool& zero) {
  zero = true;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size)));
  for (std::uint64_t at = 0; at < size && zero;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (auto e = file.read_exact(at, buffer.data(), n)) return e;
    zero = std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t b) { return b == 0; });
    at += n;
  }
  return {};
}

// Looks at the file under the temporary name `name`. The file is written only once the journal
// is whole on the disk under its own name (flushed, renamed, its folder flushed), so a journal
// here never stands for a change that began: it is one a run was killed or stopped while writing
// (empty, zero-filled where its size reached the disk and its bytes did not, or torn), or, after a
// crash, a whole one whose rename did not last (or one an earlier version left, which may have
// written the file: it is recovered like any other). A file here whose first page holds other
// bytes than zeros without the kit's header is not the kit's.
std::error_code look_at_pending(const std::string& name, Pending& found) {
  found = Pending::none;
  if (path_kind(name) != PathKind::file) return {};
  std::error_code why;
  File pending = File::open(name, FileAccess::read, why);
  if (!pending) return why;
  const std::uint64_t size = pending.size(why);
  if (why) return why;
  JournalHeader h;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(pending, h, state)) return e;
  if (state == HeaderState::complete) {
    found = Pending::whole;
  } else if (state != HeaderState::foreign) {
    found = Pending::unfinished;
  } else {
    // The header lies in the file's first 4 KiB page, which a power cut may lose whole while
    // later pages of the body reached the disk: that page all zeros is a journal begun.
    bool zero = false;
    if (auto e = all_zero(pending, std::min<std::uint64_t>(size, 4096), zero)) return e;
    if (zero) found = Pending::unfinished;
  }
  return {};
}

// Whether the journal `h` names `set`. A set of the earlier version (no identity) named none:
// every journal that names no set is taken for its own.
bool names_set(const JournalHeader& h, const JournalSet& set) {
  if (set.id.empty()) return h.set_name.empty();
  return h.set_name == set_name_of(set);
}

// What became of the change set a journal names.
enum class SetFate {
  none,       // the journal names no set
  stood,      // its marker, with the same identity, says it stood: the change is kept
  undecided,  // it did not stand (or its marker is gone): the change is rolled back
};

std::error_code fate_of(const JournalHeader& h, SetFate& fate) {
  fate = SetFate::none;
  if (h.set_name.empty()) return {};
  fate = SetFate::undecided;
  const std::size_t space = h.set_name.find(' ');
  if (space != kSetIdSize) return {};
  const std::string marker_path = h.set_name.substr(space + 1);
  bool present = false;
  if (auto e = find_own_file(marker_path, present); e || !present) return e;
  SetMarker marker;
  if (auto e = read_marker(marker_path, marker)) return e;
  if (marker.state == MarkerState::finishing && marker.id == h.set_name.substr(0, space)) {
    fate = SetFate::stood;
  }
  return {};
}

}  // namespace

namespace journal {

// Removes an unfinished journal left under its temporary name (the file was never touched). A
// whole one there is a journal recovery must apply: std::errc::file_exists.
std::error_code remove_pending(const std::string& name) {
  Pending found = Pending::none;
  if (auto e = look_at_pending(name, found)) return e;
  if (found == Pending::whole) return std::make_error_code(std::errc::file_exists);
  if (found == Pending::unfinished) return remove_file_lasting(name);
  return {};
}

// A set's name as a journal's header holds it: its identity, a space, its marker's path.
std::string set_name_of(const JournalSet& set) {
  return set.marker_path.empty() ? std::string() : set.id + " " + set.marker_path;
}

}  // namespace journal

std::error_code remove_standing_journal(const std::string& path, const JournalSet& set) {
  // Only under the file's lock: a journal there may be a live run's.
  FileLock lock;
  if (auto e = FileLock::take(path, LockKind::exclusive, lock)) return e;
  for (const std::string& name : {journal_path(path), pending_journal_path(path)}) {
    if (path_kind(name) != PathKind::file) continue;
    File journal;
    JournalHeader h;
    const std::error_code why = open_complete_journal(name, journal, h);
    if (why == Fault::not_a_journal || why == Fault::damaged_journal) continue;  // not the set's
    if (why) return why;
    journal.close();
    if (!names_set(h, set)) continue;  // another run's: recovery's to mend
    if (auto e = remove_file_lasting(name)) return e;
  }
  return {};
}

std::error_code check_journal_fits(const std::string& journal_name, const std::string& path,
                                   bool only_new) {
  std::error_code why;
  const File file = File::open(path, FileAccess::read, why);
  if (!file) return why;
  return check_journal_fits(journal_name, file, only_new);
}

std::error_code check_journal_fits(const std::string& journal_name, const File& file,
                                   bool only_new) {
  File journal;
  JournalHeader h;
  if (auto e = open_complete_journal(journal_name, journal, h)) return e;
  return check_fit(journal, h, file, only_new);
}

std::error_code recover(const std::string& path, Recovery& found) {
  found = Recovery::none;
  const std::string journal_name = journal_path(path);
  const std::string pending_name = pending_journal_path(path);
  bool present = false;
  if (auto e = find_own_file(journal_name, present)) return e;
  if (!present && path_kind(pending_name) == PathKind::missing) return {};
  // A journal is a killed run's only while no other run holds the file's lock.
  FileLock lock;
  if (auto e = FileLock::take(path, LockKind::exclusive, lock)) return e;
  if (auto e = find_own_file(journal_name, present)) return e;
  Pending pending = Pending::none;
  if (auto e = look_at_pending(pending_name, pending)) return e;
  if (pending == Pending::unfinished) {
    if (auto e = remove_file_lasting(pending_name)) return e;
    found = Recovery::incomplete;
  } else if (pending == Pending::whole && !present) {
    // Its rename did not last (or an earlier version, which wrote the file before, left it): it
    // is recovered under the journal's name like any other (the rename made lasting first, so
    // that a kill during the rollback leaves it there).
    if (auto e = rename_replacing(pending_name, journal_name)) return e;
    present = true;
  }
  if (!present) return {};
  std::error_code why;
  File journal = File::open(journal_name, FileAccess::read, why);
  if (!journal) return why;
  JournalHeader h;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(journal, h, state)) return e;
  switch (state) {
    case HeaderState::foreign:
      return make_error_code(Fault::not_a_journal);
    case HeaderState::damaged:
      return make_error_code(Fault::damaged_journal);
    case HeaderState::incomplete: {
      // Only ever left by a kit older than the temporary name: the file was never touched.
      journal.close();
      found = Recovery::incomplete;
      bool removed = false;
      return remove_journal(journal_name, removed);
    }
    case HeaderState::complete:
      break;
  }
  File file = File::open(path, FileAccess::read_write, why);
  if (!file) return why;
  SetFate fate = SetFate::none;
  if (auto e = fate_of(h, fate)) return e;
  if (fate == SetFate::stood) {
    // The set's change stands: the file must be as the set left it, and keeps it.
    if (auto e = check_fit(journal, h, file, true)) return e;
    file.close();
    journal.close();
    bool removed = false;
    const std::error_code removal = remove_journal(journal_name, removed);
    if (removed) found = Recovery::set_stood;
    return removal;
  }
  if (auto e = check_fit(journal, h, file, false)) return e;
  if (auto e = restore_from(journal, h, file)) return e;
  if (auto e = file.close_checked()) return e;
  journal.close();
  bool removed = false;
  const std::error_code removal = remove_journal(journal_name, removed);
  if (removed) found = Recovery::rolled_back;
  return removal;
}

std::error_code read_undo(const std::string& undo_path, UndoInfo& info) {
  File undo;
  JournalHeader h;
  if (auto e = open_complete_journal(undo_path, undo, h)) return e;
  info.old_size = h.old_size;
  info.new_size = h.new_size;
  info.after_digest = h.after_digest;
  return {};
}

}  // namespace kit
