// patchkit undo FILE: gives FILE back the bytes it had before the last patchkit insert into it,
// from the undo file that insert kept (FILE.undo), if FILE is still as that insert left it.
//
// The undo file is the insert's journal, with the digest of the file after the insert in its
// header. It is handed to the write engine as the journal of an interrupted run (one rename, to
// FILE-journal) and the engine's recovery rolls the file back from it. That makes the undo as
// safe as any rollback: killed before the rename, nothing has changed and FILE.undo is still
// there; killed after it, the next run of patchkit or of any of the kit's programs on FILE rolls
// it back (rolling back is idempotent), and the journal is gone once the file is restored.
#include <optional>
#include <string>
#include <system_error>

#include "common/engine/change_report.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "common/platform/sha256.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/front.h"

namespace patchkit {
namespace {

constexpr std::string_view kName = "undo";

// Reads the undo file `undo_path` of `path` into `info`: it must be a usable undo file, and the
// file must be as the insert left it. Empty when so, otherwise what stops the undo.
std::string read_undo_file(const kit::Target& target, const std::error_code& cannot_open,
                           const std::string& undo_path, kit::UndoInfo& info) {
  const std::string& path = target.path();
  switch (kit::path_kind(undo_path)) {
    case kit::PathKind::file:
      break;
    case kit::PathKind::missing:
      return "there is no undo file " + undo_path + " (a patchkit insert into " + path +
             " that changed it keeps one): nothing undone";
    default:
      return undo_path + " is not a plain file, as an undo file is: nothing undone";
  }
  if (const auto e = kit::read_undo(undo_path, info)) {
    return undo_path + " is not a usable undo file (" + kit::describe(e) + "): nothing undone";
  }
  if (cannot_open) return kit::io_failure_text(path, cannot_open) + ": nothing undone";
  kit::Sha256Digest now{};
  if (const auto e = kit::sha256_file(target.file(), now)) {
    return kit::io_failure_text(path, e) + ": nothing undone";
  }
  if (now != info.after_digest) {
    return path +
           " changed since the insert (its checksum is not the one recorded): nothing undone";
  }
  return {};
}

}  // namespace

int run_undo(const UndoOptions& options) {
  const std::string& path = options.file;
  const std::string undo_path = path + ".undo";
  // A journal whose header holds an after-digest was an undo file: an undo was interrupted, and
  // rolling it back finishes it.
  const std::string journal = kit::journal_path(path);
  kit::UndoInfo pending;
  const bool interrupted_undo = kit::path_kind(journal) == kit::PathKind::file &&
                                !kit::read_undo(journal, pending) &&
                                pending.after_digest != kit::Sha256Digest{};
  kit::Target target;
  std::error_code cannot_open;
  const std::optional<std::string> recovered =
      open_target(kName, path, target, kit::TargetUse::change, cannot_open);
  if (!recovered) return kFailed;
  if (interrupted_undo && !recovered->empty() &&
      kit::path_kind(undo_path) == kit::PathKind::missing) {
    print_line(path + " - restored as it was before the insert: the interrupted undo is finished");
    return kClean;
  }

  kit::UndoInfo info;
  if (auto problem = read_undo_file(target, cannot_open, undo_path, info); !problem.empty()) {
    return fail(kName, problem);
  }
  // The undo file must fit the file as the insert left it (the file it was kept for, every range
  // holding the insert's new bytes) before it takes the journal's name.
  if (const auto e = kit::check_journal_fits(undo_path, target.file(), true)) {
    return fail(kName, undo_path + " does not fit " + path + " (" + kit::describe(e) +
                           "): nothing undone; both are left as they are");
  }
  // The undo goes into the file that was checked, or nowhere.
  if (const auto e = target.still_in_place()) {
    return fail(kName, kit::io_failure_text(path, e) + ": nothing undone");
  }
  if (const auto e = kit::rename_replacing(undo_path, journal)) {
    return fail(kName, kit::io_failure_text(undo_path, e) + ": nothing undone");
  }
  kit::Recovery found = kit::Recovery::none;
  if (const auto e = kit::recover(path, found)) {
    return fail(kName, kit::io_failure_text(path, e) + ": the undo is not finished; " + journal +
                           " holds it, and the next run of patchkit on " + path + " finishes it");
  }
  print_line(path + " - restored as it was before the insert; " + undo_path + " used up");
  return kClean;
}

}  // namespace patchkit
