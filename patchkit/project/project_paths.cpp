/*
 * Implements what the project commands share: joining and testing paths, reading the project file,
 * finding out what each target file is now, preparing and mending the change set across the
 * targets, and replacing files of the project folder together. A target is examined in two steps:
 * open_target checks links and kind and opens the file under its lock, leaving a present file with
 * its size only, and sum_targets then takes the SHA-256 of every present file on a few threads.
 * replace_together stages each file below .patchkit/update/files through an OutputBatch, writes
 * the ready list only once all are on disk, and then lets complete_replacement rename them into
 * place. open_project runs complete_replacement first, so an update cut short is finished or
 * dropped before the project file is parsed.
 */
#include "patchkit/project/project_paths.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "common/engine/change_report.h"
#include "common/engine/change_set.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/file_sum.h"
#include "common/util/numbers.h"
#include "common/util/output_file.h"
#include "common/util/run_ahead.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"

namespace patchkit {

// A separator goes in only when `folder` is non-empty and does not already end in one: "proj" and
// "a/b" give "proj", the platform's separator, "a/b". An empty folder gives `relative` alone.
// native_path then makes the result fit the file calls.
std::string join_path(const std::string& folder, std::string_view relative) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += kit::kPathSeparator;
  path += relative;
  return kit::native_path(std::move(path));
}

// A leading '/' or '\' counts, and so does an ASCII letter followed by ':', whatever comes after
// it: "d:x" is absolute and "1:x" is not.
bool is_absolute_path(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

namespace {

// A turn of sum_targets' threads: past the last file, done.
struct SumTurn {
  // The worker lambda sets this once its index is past the last file, and empty() reports it to
  // kit::share_out.
  bool done = false;
  bool empty() const { return done; }
};

// Both are relative to the project folder. kReadyHead is the first line of the ready list, and
// complete_replacement refuses a list that does not start with it.
constexpr std::string_view kStaging = ".patchkit/update";
constexpr std::string_view kReadyHead = "KITUPDATE1\n";

// Makes the folders of `relative` below `folder`.
std::error_code make_folders(const std::string& folder, const std::string& relative) {
  // Only '/' separates here, and the last part is taken as the file and never made. "a/b/c.png"
  // makes "a" and then "a/b", while "c.png" makes nothing.
  for (std::size_t at = relative.find('/'); at != std::string::npos;
       at = relative.find('/', at + 1)) {
    if (auto e = kit::create_folder(join_path(folder, relative.substr(0, at)))) return e;
  }
  return {};
}

// With `batch`, where the system flushes files at one go, the file waits in it for its name.
std::error_code write_whole(const std::string& folder, const std::string& relative,
                            const OutputBytes& bytes, OutputBatch* batch = nullptr) {
  if (auto e = make_folders(folder, relative)) return e;
  const std::string path = join_path(folder, relative);
  // This is checked after the folders exist and before anything is created, so that no file is
  // written through a link anywhere below `folder`.
  if (kit::first_link_below(folder, path)) return make_error_code(kit::Fault::link_in_path);
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(path, why);
  if (!out) return why;
  if (auto e = bytes.put([&out](std::string_view piece) { return out.write(piece); })) return e;
  // Without a batch, or where the platform does not flush file systems at one go, the file is
  // committed on its own at once.
  if (batch == nullptr || !kit::kSyncsFileSystems) return out.commit();
  // The bytes stay in the temporary file under no name of their own. The batch's settle() renames
  // the file later, after one flush covers it and the others.
  if (auto e = out.close_unrenamed()) return e;
  batch->add(relative, std::move(out));
  return {};
}

}  // namespace

std::error_code OutputBytes::text(std::string& out) const {
  // With no `make`, the held bytes are copied. Otherwise the made pieces are appended to a cleared
  // `out`.
  if (!make) {
    out = held;
    return {};
  }
  out.clear();
  return make([&out](std::string_view piece) {
    out += piece;
    return std::error_code{};
  });
}

std::error_code replace_together(const std::string& folder, const std::vector<StagedFile>& files) {
  const std::string staging(kStaging);
  std::string ready(kReadyHead);
  // Every file on disk before the list that names them: thousands flushed at one go.
  OutputBatch batch;
  std::string unsettled;
  std::uint64_t work = 0, done = 0;
  for (const StagedFile& f : files) work += f.work;
  Progress progress("writing the project's files", work, "bytes of textures");
  for (const StagedFile& f : files) {
    // A newline in a name would split its line of the ready list. Files staged before this one
    // stay below the staging folder with no list, and the next complete_replacement drops them.
    if (f.relative.find('\n') != std::string::npos)
      return std::make_error_code(std::errc::invalid_argument);
    // Settling when full keeps at most OutputBatch::kLimit temporary files waiting at a time.
    if (batch.full()) {
      if (auto e = batch.settle(unsettled)) return e;
    }
    if (auto e = write_whole(folder, staging + "/files/" + f.relative, f.bytes, &batch)) return e;
    ready += f.relative + "\n";
    progress.advance(done += f.work);
  }
  // The last outputs are put in place before the list is written: a list on disk must never name a
  // file that is not there yet.
  if (auto e = batch.settle(unsettled)) return e;
  ready += "end\n";
  // The list is written with no batch, so it is committed at once. Its presence is what tells
  // complete_replacement to rename the files rather than drop them.
  if (auto e = write_whole(folder, staging + "/ready", {std::move(ready), {}})) return e;
  return complete_replacement(folder);
}

std::error_code complete_replacement(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string staging = join_path(folder, kStaging);
  // No staging folder means nothing was cut short.
  if (kit::path_kind(staging) == kit::PathKind::missing) return {};
  const std::string ready_path = join_path(folder, std::string(kStaging) + "/ready");
  // Without a ready file, the branch is skipped and the whole staging folder is removed below: the
  // update is dropped.
  if (kit::path_kind(ready_path) == kit::PathKind::file) {
    std::error_code why;
    kit::File file = kit::File::open(ready_path, kit::FileAccess::read, why);
    if (!file) return why;
    const kit::FileBytes bytes = kit::read_whole_file(file);
    if (!bytes) return bytes.why ? bytes.why : std::make_error_code(std::errc::not_enough_memory);
    std::string_view text = bytes.text();
    // The list is written whole, so a list that lacks either end is not one. A list of no files is
    // "KITUPDATE1\nend\n", and it passes because its "\nend\n" takes the newline of the head.
    if (!text.starts_with(kReadyHead) || !text.ends_with("\nend\n")) {
      return make_error_code(kit::Fault::damaged_journal);
    }
    text.remove_prefix(kReadyHead.size());
    // Only "end\n" goes, which keeps the last name's newline. "KITUPDATE1\na/b\nend\n" becomes
    // "a/b\n" and yields one name, "a/b", while the empty list above becomes "" and yields none.
    text.remove_suffix(4);
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      const std::string relative(text.substr(0, lf));
      text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
      const std::string staged = join_path(folder, std::string(kStaging) + "/files/" + relative);
      // A missing staged file was renamed by an earlier completion, so running this again after a
      // cut short completion picks up where that one stopped.
      if (kit::path_kind(staged) == kit::PathKind::missing) continue;  // renamed already
      if (auto e = make_folders(folder, relative)) return e;
      if (auto e = kit::rename_replacing_unsynced(staged, join_path(folder, relative))) return e;
    }
    // Every new name on disk before the list goes.
    if (auto e = kit::sync_file_system(ready_path)) return e;
    // The handle used to read the list is closed before the list is removed.
    file.close();
    if (auto e = kit::remove_file_lasting(ready_path)) return e;
  }
  std::error_code why;
  // Removal errors come back to the caller. When everything was renamed, only the empty folders
  // and the removed list's folder are left to go.
  fs::remove_all(fs::path(staging), why);
  return why;
}

bool open_project(const std::string& folder, std::string_view command, OpenedProject& out) {
  out.folder = folder;
  // A project update cut short is completed, or dropped, before the project is read.
  if (auto why = complete_replacement(folder)) {
    kit::console_print(
        "patchkit %.*s: an update of the project was cut short and cannot be "
        "completed: %s\n",
        static_cast<int>(command.size()), command.data(), kit::describe(why).c_str());
    return false;
  }
  out.file = join_path(folder, kProjectFileName);
  const std::string name(kProjectFileName);
  std::error_code why;
  const kit::File file = kit::File::open(out.file, kit::FileAccess::read, why);
  if (!file) {
    kit::console_print("patchkit: %.*s: cannot open %s: %s\n", static_cast<int>(command.size()),
                       command.data(), out.file.c_str(), kit::describe(why).c_str());
    return false;
  }
  const kit::FileBytes bytes = kit::read_whole_file(file);
  if (!bytes) {
    kit::console_print("patchkit: %.*s: cannot read %s\n", static_cast<int>(command.size()),
                       command.data(), out.file.c_str());
    return false;
  }
  // Any problem rejects the file. Each problem is printed at its line and column under the file's
  // short name.
  const auto problems = parse_project(bytes.text(), out.project);
  if (!problems.empty()) {
    kit::console_print("patchkit: %.*s: %s is not a project file this version can use\n",
                       static_cast<int>(command.size()), command.data(), out.file.c_str());
    for (const ProjectProblem& p : problems) {
      kit::console_print("%s:%d:%d: %s\n", name.c_str(), p.line, p.column, p.message.c_str());
    }
    return false;
  }
  const std::string& application = out.project.application;
  // A relative application path is taken from the project folder, not from the working folder.
  out.application = is_absolute_path(application) ? kit::native_path(application)
                                                  : join_path(folder, application);
  return true;
}

TargetNow examine_target(const std::string& application, std::string_view relative) {
  // The handle lives only for this call, and the result is returned after the sum.
  kit::Target handle;
  return examine_target(application, relative, handle, kit::TargetUse::read);
}

TargetNow examine_target(const std::string& application, std::string_view relative,
                         kit::Target& handle, kit::TargetUse use) {
  TargetNow now = open_target(application, relative, handle, use);
  // This is sum_targets with one entry. It does nothing unless open_target found the file present.
  sum_targets({{&handle, &now}});
  return now;
}

TargetNow open_target(const std::string& application, std::string_view relative,
                      kit::Target& handle, kit::TargetUse use) {
  TargetNow now;
  const std::string path = join_path(application, relative);
  // Links are looked for before the path's kind, so a link never gets opened.
  if (auto link = kit::first_link_below(application, path)) {
    // The target itself being a link is a file of the wrong kind; one above it leads elsewhere.
    now.kind = *link == path ? TargetNow::Kind::not_a_file : TargetNow::Kind::link_above;
    now.link = *link;
    return now;
  }
  switch (kit::path_kind(path)) {
    case kit::PathKind::missing:
      now.kind = TargetNow::Kind::missing;
      return now;
    case kit::PathKind::file:
      break;
    default:
      now.kind = TargetNow::Kind::not_a_file;
      return now;
  }
  // Read under the lock, after what a killed run left of a change to it is rolled back.
  const kit::Target::Opening opening = handle.open(path, use);
  now.why = opening.why;
  // When the rollback of a killed run's change could not go on, its line is kept in `recovery`
  // rather than printed, and describe_target_problem shows it.
  if (opening.stopped()) {
    now.kind = TargetNow::Kind::unreadable;
    now.recovery = opening.line;
    return now;
  }
  // A line about what was rolled back is printed, and the file is then still opened.
  if (!opening.line.empty()) print_line(opening.line);
  if (opening.cannot_open()) {
    now.kind = TargetNow::Kind::unreadable;
    return now;
  }
  // The size is read under the lock. The digest is left for sum_targets.
  now.size = handle.file().size(now.why);
  now.kind = now.why ? TargetNow::Kind::unreadable : TargetNow::Kind::present;
  return now;
}

void sum_targets(const std::vector<OpenedTarget>& targets) {
  // Files of any other kind keep what open_target found.
  std::vector<OpenedTarget> present;
  for (const OpenedTarget& t : targets) {
    if (t.now->kind == TargetNow::Kind::present) present.push_back(t);
  }
  // This is char rather than bool: std::vector<bool> packs bits, so threads writing different
  // elements would share bytes.
  std::vector<char> summed(present.size(), 0);
  const auto sum = [&](std::size_t k, SumTurn& turn) {
    turn.done = k >= present.size();
    if (turn.done) return std::error_code{};
    TargetNow& now = *present[k].now;
    const OpenedTarget& t = present[k];
    if (t.change != nullptr) {
      kit::Sha256Digest changed{};
      // One read of the file gives both its digest and its digest after `change`. `changed` is set
      // only when that read succeeded, and stays unset otherwise.
      now.why = kit::sha256_file_and_change_ahead(t.handle->file(), *t.change, now.sha256, changed);
      if (!now.why) *t.changed = changed;
    } else {
      now.why = kit::sha256_file_ahead(t.handle->file(), now.sha256);
    }
    if (now.why) now.kind = TargetNow::Kind::unreadable;
    summed[k] = 1;
    return std::error_code{};
  };
  // Each file is summed on two threads (its reads go ahead), with two pieces of a few MiB: more
  // than a few files at once would only wait on the disk, in memory of their own.
  constexpr std::size_t kAtOnce = 4;
  // hardware_concurrency may return 0, hence the floor of 1. With 16 hardware threads this gives
  // 4, and with 2 it gives 2.
  const std::size_t threads =
      std::min<std::size_t>(kAtOnce, std::max(1u, std::thread::hardware_concurrency()));
  // A file's failure is its own, in its TargetNow: the sharing fails only where a turn ran out
  // of memory, and then every file not summed says so.
  if (auto why = kit::share_out<SumTurn>(sum, std::min<std::size_t>(present.size(), threads))) {
    for (std::size_t k = 0; k < present.size(); ++k) {
      if (summed[k]) continue;
      present[k].now->why = why;
      present[k].now->kind = TargetNow::Kind::unreadable;
    }
  }
}

std::string moved_target(const std::vector<const kit::Target*>& handles) {
  for (const kit::Target* handle : handles) {
    // The first handle no longer at its path gives the message, and later handles are not checked.
    if (auto why = handle->still_in_place()) return kit::io_failure_text(handle->path(), why);
  }
  return {};
}

PreparedSet prepare_in_place(kit::ChangeSet& set, const std::vector<const kit::Target*>& handles) {
  PreparedSet out;
  // The first check comes before any journal, so nothing needs undoing when a file has moved.
  out.moved = moved_target(handles);
  if (!out.moved.empty()) return out;
  out.failure = set.prepare();
  if (out.failure) return out;
  out.journals_written = true;
  out.moved = moved_target(handles);
  // The second check comes after the journals, just before any target byte changes. The set is
  // abandoned, and `failure` holds what abandoning gave back, not the move.
  if (!out.moved.empty()) out.failure = set.abandon({make_error_code(kit::Fault::file_moved)});
  return out;
}

std::string describe_target_problem(const TargetNow& now) {
  switch (now.kind) {
    case TargetNow::Kind::missing:
      return "missing";
    case TargetNow::Kind::not_a_file:
      return "not a plain file";
    case TargetNow::Kind::link_above:
      return "a symbolic link or junction is in the way: " + now.link;
    case TargetNow::Kind::unreadable:
      // A stopped rollback's own line is more specific than the error code, so it is preferred.
      if (!now.recovery.empty()) return "cannot be read: " + now.recovery;
      return "cannot be read: " + kit::describe(now.why);
    case TargetNow::Kind::present:
      break;
  }
  return {};
}

std::string version_problem(const TargetRecord& record, const TargetNow& now) {
  std::string problem;
  // The checks run in order: kind, then size, then digest. A file whose digest matches the
  // translated one recorded is reported as translated, not as a wrong version, so size 12 against
  // 10 reads "(size 12, expected 10)".
  if (now.kind != TargetNow::Kind::present) {
    problem = describe_target_problem(now);
  } else if (now.size != record.size) {
    problem = "not the version this project was made for (size " + kit::with_thousands(now.size) +
              ", expected " + kit::with_thousands(record.size) + ")";
  } else if (now.sha256 != record.sha256) {
    problem = record.translated_sha256 && now.sha256 == *record.translated_sha256
                  ? "translated already (patchkit project undo gives the original back)"
                  : "not the version this project was made for (same size, SHA-256 " +
                        kit::to_hex(now.sha256) + ", expected " + kit::to_hex(record.sha256) + ")";
  }
  return problem;
}

std::string change_set_marker(const OpenedProject& opened) {
  // The marker sits beside the project file and is made absolute, so that recovery from any
  // working folder finds it.
  return absolute_path(opened.file + "-changeset");
}

std::string absolute_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code why;
  const fs::path absolute = fs::absolute(fs::path(kit::native_path(path)), why);
  // When the path cannot be made absolute, the native form is returned as it was. Otherwise
  // lexically_normal drops "." and ".." parts.
  return why ? kit::native_path(path) : absolute.lexically_normal().string();
}

std::string set_failure_text(const kit::ChangeSet& set, const std::string& marker,
                             const kit::ChangeSetFailure& failure) {
  // kMarker stands for the marker itself, and any other value indexes one of the set's targets.
  const std::string& where =
      failure.target == kit::ChangeSetFailure::kMarker ? marker : set.path(failure.target);
  return where + ": " + kit::describe(failure.why);
}

bool drop_change_set(std::unique_ptr<kit::ChangeSet>& set, const std::string& marker) {
  // The set is dropped first, so that recovery works from the marker as a fresh run would. True
  // means recovery gave no error.
  set.reset();
  kit::SetRecoveryReport report;
  return !kit::recover_change_set(marker, report);
}

std::error_code write_project_file(const OpenedProject& opened, const Project& project) {
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(opened.file, why);
  if (!out) return why;
  if (auto e = out.write(write_project(project))) return e;
  // OutputFile is committed whole, so the old project file stands until the new one is complete.
  return out.commit();
}

bool recover_project(const OpenedProject& opened, std::string_view command) {
  const std::string marker = change_set_marker(opened);
  kit::SetRecoveryReport report;
  const std::error_code why = kit::recover_change_set(marker, report);
  const std::string prefix = "patchkit: " + std::string(command) + ": ";
  if (why) {
    const std::string where = report.failed_target.empty() ? marker : report.failed_target;
    kit::console_print("%san earlier run was cut short and cannot be mended: %s: %s\n",
                       prefix.c_str(), where.c_str(), kit::describe(why).c_str());
    return false;
  }
  // Nothing found, and a set not far enough along to need mending, print nothing.
  switch (report.found) {
    case kit::SetRecovery::none:
    case kit::SetRecovery::incomplete:
      break;
    case kit::SetRecovery::rolled_back:
      kit::console_print("%san earlier run was cut short: %s of its %s targets rolled back\n",
                         prefix.c_str(), std::to_string(report.rolled_back.size()).c_str(),
                         std::to_string(report.targets.size()).c_str());
      break;
    case kit::SetRecovery::completed:
      kit::console_print("%san earlier run was cut short after its change stood: completed\n",
                         prefix.c_str());
      break;
  }
  return true;
}

void OutputBatch::add(std::string relative, kit::OutputFile file) {
  waiting_.emplace_back(std::move(relative), std::move(file));
}

std::error_code OutputBatch::settle(std::string& failed) {
  // The waiting list is taken and cleared before anything can fail. The outputs of a failed settle
  // go with `batch` and are never put in place.
  std::vector<std::pair<std::string, kit::OutputFile>> batch = std::move(waiting_);
  waiting_.clear();
  if (batch.empty()) return {};
  // One flush of the file system, reached through the first temporary file's path, puts every
  // waiting file's bytes on disk before any rename.
  if (auto why = kit::sync_file_system(batch.front().second.temporary_path())) {
    failed = batch.front().first;
    return why;
  }
  // One file per folder, keyed by the folder part up to and including its last separator, so each
  // folder is flushed once after the renames.
  std::map<std::string, std::string> folders;  // folder: a file in it
  for (auto& [relative, file] : batch) {
    if (auto why = file.rename_into_place()) {
      failed = relative;
      return why;
    }
    const std::string& path = file.path();
    folders.emplace(path.substr(0, path.rfind(kit::kPathSeparator) + 1), path);
  }
  for (const auto& [folder, path] : folders) {
    if (auto why = kit::sync_folder_of(path)) {
      // A failed folder flush names the batch's first output, not a file of that folder.
      failed = batch.front().first;
      return why;
    }
  }
  return {};
}

}  // namespace patchkit
