// patchkit install PATCH APP_DIR and patchkit uninstall APP_DIR: a translation packed by project
// pack, put into the application's own files in place and taken out again, all or nothing.
//
// What an install keeps lies in APP_DIR/.patchkit-install/, and nowhere else:
//   installed   the record: which patch is installed and, per file, its size, SHA-256 before and
//               after, and its undo files (below), oldest first. UTF-8 text, lines ending in LF:
//                 patchkit install 1
//                 name "NAME"                    (C escapes for '"' and '\')
//                 version "VERSION"
//                 patch SHA-256 of the patch file
//                 generation N                   (counts the installs over one another)
//                 target "PATH" SIZE BEFORE AFTER [UNDO ...]
//                 end
//               then spaces up to the file's size. It is changed in place in the same change
//               set as the files, so it always tells what they hold; all spaces: nothing
//               installed.
//   G-I.undo    the engine's undo file of install G for target I: the bytes the install
//               replaced, with the SHA-256 of the file as it left it. A newer version installed
//               over an older one adds one; uninstall gives them back newest first.
//   changeset   the change set's marker, while a run writes (and after a kill, until the next
//               install or uninstall mends what it left).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/change_set.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "common/platform/sha256.h"
#include "common/util/file_bytes.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/front.h"
#include "patchkit/project/merged_change.h"
#include "patchkit/project/patch_file.h"
#include "patchkit/project/progress.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

constexpr std::string_view kFolder = ".patchkit-install";
constexpr std::string_view kRecordHead = "patchkit install 1";

// Windows finds a file under any case of its name; the record and the patch are matched so.
bool same_name(std::string_view a, std::string_view b) {
  return kit::kPathSeparator == '\\' ? same_patch_path(a, b) : a == b;
}

struct RecordTarget {
  std::string path;
  std::uint64_t size = 0;
  kit::Sha256Digest before{};
  kit::Sha256Digest after{};
  std::vector<std::string> undo;  // file names in the folder, oldest first
  friend bool operator==(const RecordTarget&, const RecordTarget&) = default;
};

struct Record {
  std::string name;  // empty: nothing installed
  std::string version;
  kit::Sha256Digest patch{};
  std::uint64_t generation = 0;
  std::vector<RecordTarget> targets;
  friend bool operator==(const Record&, const Record&) = default;
  const RecordTarget* find(std::string_view path) const {
    for (const RecordTarget& t : targets) {
      if (same_name(t.path, path)) return &t;
    }
    return nullptr;
  }
};

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string record_text(const Record& record) {
  if (record.name.empty()) return {};
  std::string text = std::string(kRecordHead) + "\nname " + in_quotes(record.name) + "\nversion " +
                     in_quotes(record.version) + "\npatch " + kit::to_hex(record.patch) +
                     "\ngeneration " + std::to_string(record.generation) + "\n";
  for (const RecordTarget& t : record.targets) {
    text += "target " + in_quotes(t.path) + " " + std::to_string(t.size) + " " +
            kit::to_hex(t.before) + " " + kit::to_hex(t.after);
    for (const std::string& undo : t.undo) text += " " + undo;
    text += "\n";
  }
  return text + "end\n";
}

// Takes the next word of `line`: a quoted string (with its escapes) or up to a space.
bool next_word(std::string_view& line, std::string& word) {
  word.clear();
  if (line.empty()) return false;
  if (line.front() != '"') {
    const std::size_t space = line.find(' ');
    word = line.substr(0, space);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    return !word.empty();
  }
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (line[i] == '"') {
      line.remove_prefix(i + 1);
      if (!line.empty() && line.front() != ' ') return false;
      if (!line.empty()) line.remove_prefix(1);
      return true;
    } else {
      word += line[i];
    }
  }
  return false;
}

bool to_number(const std::string& word, std::uint64_t& value) {
  if (word.empty() || word.size() > 19) return false;
  value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Reads a record; all spaces (or nothing) is an empty one. False for anything else.
bool parse_record(std::string_view text, Record& out) {
  out = Record{};
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return true;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t lf = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  if (lines.size() < 6 || lines[0] != kRecordHead || lines.back() != "end") return false;
  std::string word;
  const auto field = [&](std::string_view line, std::string_view key, std::string& value) {
    if (!next_word(line, word) || word != key || !next_word(line, value)) return false;
    return line.empty();
  };
  std::string patch, generation;
  if (!field(lines[1], "name", out.name) || out.name.empty() ||
      !field(lines[2], "version", out.version) || !field(lines[3], "patch", patch) ||
      !kit::from_hex(patch, out.patch) || !field(lines[4], "generation", generation) ||
      !to_number(generation, out.generation)) {
    return false;
  }
  for (std::size_t i = 5; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    RecordTarget& t = out.targets.emplace_back();
    std::string size, before, after;
    if (!next_word(line, word) || word != "target" || !next_word(line, t.path) ||
        !patch_path_ok(t.path) || !next_word(line, size) || !to_number(size, t.size) ||
        !next_word(line, before) || !kit::from_hex(before, t.before) || !next_word(line, after) ||
        !kit::from_hex(after, t.after)) {
      return false;
    }
    while (next_word(line, word)) {
      // Undo files lie in the folder itself: a name, never a path.
      if (word.find_first_of("/\\:") != std::string::npos || !word.ends_with(".undo")) {
        return false;
      }
      t.undo.push_back(word);
    }
  }
  return true;
}

// What one run knows of APP_DIR and what is installed there.
struct Place {
  std::string application;
  std::string folder;  // APP_DIR/.patchkit-install
  std::string record_path;
  std::string marker;  // absolute
  // The record, through the handle every run holds its files by: locked from the run's start (a
  // live run's change set is never mended as a killed one's), and written as part of the set.
  kit::Target record_handle;
  Record record;
  bool record_exists = false;
  bool folder_made = false;  // this run made the folder
};

// Mends what a killed run left of its change set (a dry run only says it is there); a problem
// said and false.
bool mend_killed_set(std::string_view command, bool dry_run, const Place& place) {
  if (kit::path_kind(place.marker) == kit::PathKind::missing) return true;
  if (dry_run) {
    print_line("patchkit: " + std::string(command) +
               ": an earlier run was cut short; a run without -n mends it first");
    return true;
  }
  kit::SetRecoveryReport report;
  if (auto why = kit::recover_change_set(place.marker, report)) {
    const std::string where = report.failed_target.empty() ? place.marker : report.failed_target;
    report_failure(command, "an earlier run was cut short and cannot be mended: " + where + ": " +
                                kit::describe(why));
    return false;
  }
  if (report.found == kit::SetRecovery::rolled_back) {
    print_line("patchkit: " + std::string(command) +
               ": an earlier run was cut short: " + std::to_string(report.rolled_back.size()) +
               " of its " + std::to_string(report.targets.size()) + " files rolled back");
  } else if (report.found == kit::SetRecovery::completed) {
    print_line("patchkit: " + std::string(command) +
               ": an earlier run was cut short after its change stood: completed");
  }
  return true;
}

// Checks APP_DIR and its install folder, mends what a killed run left there (a dry run only
// says so) and reads the record; problems are said, and false returned.
bool open_place(std::string_view command, const std::string& application, bool dry_run,
                Place& place) {
  place.application = application;
  if (kit::path_kind(application) != kit::PathKind::folder) {
    report_failure(command, application + ": not a folder; nothing changed");
    return false;
  }
  place.folder = join_path(application, kFolder);
  place.record_path = join_path(place.folder, "installed");
  place.marker = absolute_path(join_path(place.folder, "changeset"));
  const kit::PathKind kind = kit::path_kind(place.folder);
  if (kind == kit::PathKind::missing) return true;
  if (kind != kit::PathKind::folder) {
    report_failure(command, place.folder +
                                ": not a folder (a link or a file is in the way); "
                                "nothing changed");
    return false;
  }
  const auto damaged = [&](const std::string& why) {
    report_failure(command, place.record_path + ": " + why +
                                "; nothing changed (the record of what is installed is needed "
                                "to take it out again)");
    return false;
  };
  // The record first: a run holds its lock from its start to its end, so that what a killed
  // run left is mended only once no live run can be changing the files.
  const kit::PathKind record_kind = kit::path_kind(place.record_path);
  if (record_kind != kit::PathKind::missing) {
    if (record_kind != kit::PathKind::file) return damaged("not a plain file");
    const kit::Target::Opening opening = place.record_handle.open(
        place.record_path, dry_run ? kit::TargetUse::look : kit::TargetUse::change);
    if (opening.why == kit::Fault::locked) {
      report_failure(command, application + " is being changed by another run; nothing changed");
      return false;
    }
    if (opening.stopped()) {
      report_failure(command, opening.line + "; nothing changed");
      return false;
    }
    if (opening.cannot_open()) return damaged("cannot be opened: " + kit::describe(opening.why));
    if (!opening.line.empty()) print_line(opening.line);
    place.record_exists = true;
  }
  if (!mend_killed_set(command, dry_run, place)) return false;
  if (!place.record_exists) return true;
  const kit::FileBytes bytes = kit::read_whole_file(place.record_handle.file());
  if (bytes.why) return damaged("cannot be read: " + kit::describe(bytes.why));
  if (!parse_record(bytes ? bytes.text() : std::string_view(), place.record)) {
    return damaged("not a record this patchkit wrote, or damaged");
  }
  return true;
}

// A file of the application the run looks at, held through its handle from its open to the
// run's end: what is summed is what is written.
struct Looked {
  std::string path;  // absolute, for the engine and the change set
  kit::Target handle;
  TargetNow now;
};

// Opens `relative` for the run (locked, a killed run's change to it rolled back, checked to be
// the file at its path); its sum is taken with the others' (sum_looked). What stops the run
// (another run holds it, its lock failed, it was moved), or nothing.
std::string look(const Place& place, const std::string& relative, bool dry_run, Looked& out) {
  out.path = absolute_path(join_path(place.application, relative));
  out.now = open_target(place.application, relative, out.handle,
                        dry_run ? kit::TargetUse::look : kit::TargetUse::change);
  // A dry run changes nothing: it says what a run would do first, under its shared lock (no
  // live run's journal is there).
  const std::string journal = kit::journal_path(out.handle.path());
  if (dry_run && out.handle && kit::path_kind(journal) != kit::PathKind::missing) {
    print_line(journal + ": left by an interrupted run; a run without -n rolls " +
               out.handle.path() + " back from it first");
  }
  return out.now.recovery;
}

// Sums every file opened, all at once.
// Every file of `looked` as sum_targets takes them.
std::vector<OpenedTarget> opened_of(std::vector<Looked>& looked) {
  std::vector<OpenedTarget> opened;
  opened.reserve(looked.size());
  for (Looked& l : looked) opened.push_back({&l.handle, &l.now});
  return opened;
}

void sum_looked(std::vector<Looked>& looked) {
  sum_targets(opened_of(looked));
}

bool holds(const TargetNow& now, std::uint64_t size, const kit::Sha256Digest& digest) {
  return now.kind == TargetNow::Kind::present && now.size == size && now.sha256 == digest;
}

std::string version_text(std::uint64_t size, const kit::Sha256Digest& digest) {
  return "size " + sorvane::with_thousands(size) + ", SHA-256 " + kit::to_hex(digest);
}

// One file a run changes: its new bytes as steps over what it holds.
struct Change {
  std::string relative;
  std::string path;                 // absolute
  kit::Target* handle = nullptr;    // the file, open since it was summed
  std::vector<StepChange> steps;    // what the merged change is made of
  std::vector<kit::UndoPlan> undo;  // the undo files' plans, newest first (kept alive)
  std::string undo_path;            // the undo file this run keeps of it, or none
  std::uint64_t size = 0;           // its size now
  kit::Sha256Digest expected{};     // what the file must hold once changed
  kit::ChangePlan plan;
  kit::NewBytes bytes{kit::PieceFiller{}};
};

// A change of the file `looked` at `relative`, which must then hold `expected`.
Change& add_change(std::vector<Change>& changes, const std::string& relative, Looked& looked,
                   const kit::Sha256Digest& expected) {
  Change& c = changes.emplace_back();
  c.relative = relative;
  c.path = looked.path;
  c.handle = &looked.handle;
  c.size = looked.now.size;
  c.expected = expected;
  return c;
}

// Adds the undo files `chain` (oldest first) as steps that give the file back what it held
// before each, newest first.
std::error_code add_undo_steps(const Place& place, const std::vector<std::string>& chain,
                               Change& change) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    kit::UndoPlan plan;
    if (auto why = kit::undo_plan(join_path(place.folder, *it), plan)) return why;
    change.undo.push_back(std::move(plan));
  }
  for (const kit::UndoPlan& plan : change.undo) {
    change.steps.push_back({plan.plan, kit::NewBytes(plan.fill), false});
  }
  return {};
}

// Works out what differs from what the file holds: the plan writes only that.
std::error_code plan_change(Change& change, std::uint64_t& differing) {
  const std::uint64_t size = change.size;
  StepChange merged = merge(change.steps, size);
  change.plan = {size, size, {}};
  change.bytes = merged.bytes;
  return differing_ranges(change.handle->file(), size, merged.plan.ranges, merged.bytes.as_filler(),
                          change.plan.ranges, differing);
}

// The record file as a member of the change set: its new text, padded with spaces to at least
// its old size, written in place.
struct RecordChange {
  std::string path;
  std::vector<std::uint8_t> image;
};

// Makes the record where none is yet (an empty one, through the handle from then on) and works
// out its new text.
std::error_code prepare_record(Place& place, const Record& record, RecordChange& out) {
  if (!place.record_exists) {
    if (kit::path_kind(place.folder) == kit::PathKind::missing) {
      if (auto why = kit::create_folder(place.folder)) return why;
      place.folder_made = true;
    }
    std::error_code why;
    kit::File made = kit::File::create_new(place.record_path, why);
    if (!made) return why;
    if (auto e = made.close_checked()) return e;
    if (auto e = kit::sync_folder_of(place.record_path)) return e;
    const kit::Target::Opening opening =
        place.record_handle.open(place.record_path, kit::TargetUse::change);
    if (opening.why) return opening.why;
    place.record_exists = true;
  }
  std::error_code why;
  out.path = absolute_path(place.record_path);
  const std::uint64_t size = place.record_handle.file().size(why);
  if (why) return why;
  const std::string text = record_text(record);
  out.image.assign(text.begin(), text.end());
  if (out.image.size() < size) out.image.resize(static_cast<std::size_t>(size), ' ');
  return {};
}

// What a set that failed left: every file as it was, or what the next run mends first.
int set_failed(std::string_view command, bool restored) {
  return report_failure(command, restored ? "every file is as it was; nothing changed"
                                          : "not every file could be given back yet: the next "
                                            "patchkit install or uninstall does it first");
}

// Runs the set over `changes` and the record. A problem said and kFailed, or kClean.
int run_set(std::string_view command, Place& place, std::vector<Change>& changes,
            const Record& record) {
  RecordChange record_change;
  if (auto why = prepare_record(place, record, record_change)) {
    return report_failure(command,
                          place.record_path + ": " + kit::describe(why) + "; nothing changed");
  }
  auto set = std::make_unique<kit::ChangeSet>(place.marker);
  std::vector<const kit::Target*> handles;
  // Each file's digest once changed is known (the patch's result, or the original the install
  // found): the set takes it rather than summing every file again.
  for (Change& c : changes) {
    set->add(c.handle->file(), c.path, c.plan, c.bytes, c.undo_path, c.expected);
    handles.push_back(c.handle);
  }
  const std::uint64_t record_size = place.record_handle.file().size();
  set->add(place.record_handle.file(), record_change.path,
           {record_size, record_change.image.size(), {{0, record_change.image.size()}}},
           kit::NewBytes::whole_image(record_change.image), "");
  handles.push_back(&place.record_handle);
  const auto failed = [&](const kit::ChangeSetFailure& f) {
    report_failure(command, set_failure_text(*set, place.marker, f));
    return set_failed(command, f.restored);
  };
  // A file moved away from its path while the run looked is never written.
  const PreparedSet prepared = prepare_in_place(*set, handles);
  if (!prepared.moved.empty() && !prepared.journals_written)
    return report_failure(command, prepared.moved + "; nothing changed");
  if (!prepared.moved.empty()) {
    report_failure(command, prepared.moved);
    return set_failed(command, prepared.failure.restored);
  }
  if (prepared.failure) return failed(prepared.failure);
  if (kit::stdout_is_terminal()) print_line("writing " + plural(set->size(), "file", "files"));
  if (auto f = set->commit()) return failed(f);
  if (auto f = set->keep_undo()) return failed(f);
  if (auto f = set->finish()) {
    if (!set->stands()) return failed(f);
    print_line("patchkit: " + std::string(command) + ": " + place.marker + ": " +
               kit::describe(f.why) + "; the change stands, the next run completes it");
  }
  return kClean;
}

// Removes the undo files of the folder that `record` does not name (those of a version
// replaced, or of a run cut short).
void remove_unnamed_undo_files(const Place& place, const Record& record) {
  for (const kit::FoundFile& found : kit::find_files(join_path(place.folder, "*.undo"))) {
    bool named = false;
    for (const RecordTarget& t : record.targets) {
      named = named || std::find(t.undo.begin(), t.undo.end(), found.name) != t.undo.end();
    }
    if (!named) static_cast<void>(kit::remove_file(found.path));
  }
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  static_cast<void>(std::snprintf(text, sizeof text, "%.2f s", s));
  return text;
}

// What install does with one file.
enum class Action { installed, install, replace, give_back, original };

constexpr std::string_view kInstall = "install";
constexpr std::string_view kUninstall = "uninstall";

// Opens and checks the whole patch through `read` (which reads `file`); a problem said and
// kFailed, or kClean.
int open_patch(const std::string& path, kit::File& file, const PatchRead& read, Patch& patch) {
  std::error_code why;
  file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) {
    return report_failure(kInstall,
                          path + ": cannot be opened: " + kit::describe(why) + "; nothing changed");
  }
  const std::uint64_t patch_size = file.size(why);
  std::string problem =
      why ? "cannot be read: " + kit::describe(why) : read_patch(patch_size, read, patch);
  if (!problem.empty()) {
    return report_failure(kInstall, path + ": " + problem + "; nothing changed");
  }
  return kClean;
}

// What install does with a file of the patch that holds `now`, given what the installed
// version (`was`, if any) made of it; a file it cannot take is added to `problems`.
Action patch_target_action(const PatchTarget& t, const TargetNow& now, const RecordTarget* was,
                           std::vector<std::string>& problems) {
  if (holds(now, t.size, t.after)) return Action::installed;
  if (holds(now, t.size, t.before)) return Action::install;
  if (was != nullptr && !was->undo.empty() && was->size == t.size && was->before == t.before &&
      holds(now, was->size, was->after)) {
    return Action::replace;
  }
  if (now.kind != TargetNow::Kind::present) {
    problems.push_back(t.path + ": " + describe_target_problem(now));
  } else {
    problems.push_back(t.path + ": not the version this patch is for (" +
                       version_text(now.size, now.sha256) + ")");
  }
  return Action::original;
}

// Sums every file opened, all at once. A file of the patch (the first of `looked`) that has the
// size the patch is for is summed in the same reading as the patch leaves it (`results`): the
// patch's bytes are checked to give the version it declares before any of them is written.
void sum_for_install(const Patch& patch, const PatchRead& read, std::vector<Looked>& looked,
                     std::vector<std::optional<kit::Sha256Digest>>& results) {
  std::vector<kit::ChangeOfBytes> changes(patch.targets.size());
  results.assign(patch.targets.size(), std::nullopt);
  std::vector<OpenedTarget> opened = opened_of(looked);
  for (std::size_t i = 0; i < patch.targets.size(); ++i) {
    const TargetNow& now = looked[i].now;
    if (now.kind == TargetNow::Kind::present && now.size == patch.targets[i].size) {
      changes[i] = patch_filler(patch.targets[i], read);
      opened[i].change = &changes[i];
      opened[i].changed = &results[i];
    }
  }
  sum_targets(opened);
}

// The first file the patch installs on whose version as it stands the patch's bytes do not give
// the version it declares: the patch is damaged (or was not made by patchkit), and installing it
// would leave a file that neither a second install nor uninstall would know.
const PatchTarget* wrong_result(const Patch& patch, const std::vector<Action>& actions,
                                const std::vector<std::optional<kit::Sha256Digest>>& results) {
  for (std::size_t i = 0; i < patch.targets.size(); ++i) {
    if (actions[i] == Action::install && results[i] != patch.targets[i].after) {
      return &patch.targets[i];
    }
  }
  return nullptr;
}

// Opens every file the patch is for (the first of `looked`) and every file the installed version
// changed that the patch does not (the last), each of which is given back. A problem that stops
// the run said and kFailed, or kClean.
int open_install_targets(const Place& place, const Patch& patch, bool dry_run, Progress& progress,
                         std::vector<Looked>& looked) {
  const Record& old = place.record;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    progress.advance(i);
    std::string path;
    if (i < patch.targets.size()) {
      path = patch.targets[i].path;
    } else if (const RecordTarget& r = old.targets[i - patch.targets.size()];
               !r.undo.empty() &&
               std::none_of(patch.targets.begin(), patch.targets.end(),
                            [&](const PatchTarget& t) { return same_name(t.path, r.path); })) {
      path = r.path;
    }
    if (path.empty()) continue;
    if (auto p = look(place, path, dry_run, looked[i]); !p.empty()) {
      return report_failure(kInstall, p + "; nothing changed");
    }
  }
  return kClean;
}

// What install does with every file opened; a file it cannot take is added to `problems`.
void decide_install(const Place& place, const Patch& patch, const std::vector<Looked>& looked,
                    std::vector<Action>& actions, std::vector<std::string>& problems) {
  const Record& old = place.record;
  for (std::size_t i = 0; i < patch.targets.size(); ++i) {
    const PatchTarget& t = patch.targets[i];
    actions[i] = patch_target_action(t, looked[i].now, old.find(t.path), problems);
  }
  for (std::size_t j = 0; j < old.targets.size(); ++j) {
    const RecordTarget& r = old.targets[j];
    const Looked& l = looked[patch.targets.size() + j];
    if (l.path.empty()) continue;
    if (holds(l.now, r.size, r.after)) {
      actions[patch.targets.size() + j] = Action::give_back;
    } else if (!holds(l.now, r.size, r.before)) {
      problems.push_back(r.path + ": changed since " + old.name + " " + old.version +
                         " was installed, which this patch replaces");
    }
  }
}

// Names every file that is not as the patch needs, and what the patch is for; kFailed.
int refuse_install(const std::vector<std::string>& problems, const Patch& patch,
                   const std::string& title) {
  for (const std::string& line : problems) print_line(line);
  std::string wanted = title + " is for:";
  for (const PatchTarget& t : patch.targets) {
    wanted += "\n  " + t.path + ": " + version_text(t.size, t.before);
  }
  print_line(wanted);
  return report_failure(kInstall, plural(problems.size(), "file is", "files are") +
                                      " not as the patch needs; nothing changed");
}

int report_unusable_undo(const Place& place, const std::string& path, std::error_code why) {
  return report_failure(kInstall, path + ": its undo files in " + place.folder +
                                      " cannot be used: " + kit::describe(why) +
                                      "; nothing changed");
}

// The record's entry and the change of every file of the patch that is not installed already,
// with the line each says. A problem said and kFailed, or kClean.
int plan_patch_targets(const Place& place, const Patch& patch, const PatchRead& read,
                       std::vector<Looked>& looked, const std::vector<Action>& actions,
                       Record& record, std::vector<Change>& changes,
                       std::vector<std::string>& lines) {
  const Record& old = place.record;
  for (std::size_t i = 0; i < patch.targets.size(); ++i) {
    const PatchTarget& t = patch.targets[i];
    const RecordTarget* was = old.find(t.path);
    RecordTarget& r = record.targets.emplace_back();
    r = {t.path, t.size, t.before, t.after, {}};
    if (actions[i] == Action::installed) {
      // An older record of the same result keeps its undo files; a file found translated
      // already has none: uninstall leaves it as it was found.
      if (was != nullptr && was->after == t.after) r.undo = was->undo;
      lines.push_back(t.path + ": installed already");
      continue;
    }
    Change& c = add_change(changes, t.path, looked[i], t.after);
    if (actions[i] == Action::replace) {
      r.undo = was->undo;
      if (auto e = add_undo_steps(place, was->undo, c)) {
        return report_unusable_undo(place, t.path, e);
      }
    }
    c.steps.push_back({{t.size, t.size, t.ranges}, kit::NewBytes(patch_filler(t, read)), true});
    c.undo_path = join_path(place.folder,
                            std::to_string(record.generation) + "-" + std::to_string(i) + ".undo");
    r.undo.push_back(std::to_string(record.generation) + "-" + std::to_string(i) + ".undo");
    lines.push_back(t.path + (actions[i] == Action::replace ? ": replaces " + old.version
                                                            : std::string(": installs")));
  }
  return kClean;
}

// The change that gives back every file the installed version changed and the patch does not.
// A problem said and kFailed, or kClean.
int plan_give_backs(const Place& place, const Patch& patch, std::vector<Looked>& looked,
                    const std::vector<Action>& actions, std::vector<Change>& changes,
                    std::vector<std::string>& lines) {
  const Record& old = place.record;
  for (std::size_t j = 0; j < old.targets.size(); ++j) {
    const std::size_t i = patch.targets.size() + j;
    if (actions[i] != Action::give_back) continue;
    const RecordTarget& was = old.targets[j];
    Change& c = add_change(changes, was.path, looked[i], was.before);
    if (auto e = add_undo_steps(place, was.undo, c))
      return report_unusable_undo(place, was.path, e);
    lines.push_back(was.path + ": given back (" + patch.version + " does not change it)");
  }
  return kClean;
}

// Works out what every change writes; a file whose change writes nothing keeps no undo file.
// A problem said and kFailed, or kClean.
int plan_install_writes(const Place& place, std::vector<Change>& changes, Record& record,
                        std::uint64_t& differing) {
  for (Change& c : changes) {
    if (auto e = plan_change(c, differing)) {
      return report_failure(
          kInstall, c.relative + ": cannot be read: " + kit::describe(e) + "; nothing changed");
    }
    if (c.plan.empty() && !c.undo_path.empty()) {
      for (RecordTarget& r : record.targets) {
        if (!r.undo.empty() && join_path(place.folder, r.undo.back()) == c.undo_path) {
          r.undo.pop_back();
        }
      }
      c.undo_path.clear();
    }
  }
  return kClean;
}

// Removes APP_DIR/.patchkit-install once nothing is installed (not in a dry run). A problem said
// and kFailed, or kClean.
int remove_install_folder(std::string_view command, Place& place, bool dry_run) {
  if (dry_run || kit::path_kind(place.folder) == kit::PathKind::missing) return kClean;
  static_cast<void>(place.record_handle.close());
  std::error_code why;
  std::filesystem::remove_all(std::filesystem::path(place.folder), why);
  if (!why) why = kit::sync_folder_of(place.folder);
  if (why) {
    return report_failure(command, place.folder + ": cannot be removed: " + kit::describe(why));
  }
  return kClean;
}

}  // namespace

int run_install(const InstallOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  kit::File patch_file;
  const PatchRead read = [&patch_file](std::uint64_t position, std::span<std::uint8_t> into) {
    return patch_file.read_exact(position, into.data(), into.size());
  };
  Patch patch;
  if (const int code = open_patch(options.patch, patch_file, read, patch); code != kClean) {
    return code;
  }
  const std::string title = patch.name + " " + patch.version;
  Place place;
  if (!open_place(kInstall, options.application, options.dry_run, place)) return kFailed;
  const Record& old = place.record;
  if (!old.name.empty() && old.name != patch.name) {
    return report_failure(kInstall, options.application + " has " + old.name + " " + old.version +
                                        " installed: patchkit uninstall " + options.application +
                                        " takes it out first; nothing "
                                        "changed");
  }

  // Every file the patch is for, and every file the installed version changed.
  std::vector<Looked> looked(patch.targets.size() + old.targets.size());
  std::vector<Action> actions(looked.size(), Action::original);
  std::vector<std::string> problems;
  std::optional<Progress> progress;
  progress.emplace("install " + title, looked.size(), "files");
  if (const int code = open_install_targets(place, patch, options.dry_run, *progress, looked);
      code != kClean) {
    return code;
  }
  std::vector<std::optional<kit::Sha256Digest>> results;
  sum_for_install(patch, read, looked, results);
  decide_install(place, patch, looked, actions, problems);
  if (!problems.empty()) return refuse_install(problems, patch, title);
  if (const PatchTarget* t = wrong_result(patch, actions, results)) {
    return report_failure(kInstall, options.patch + ": damaged: its bytes for " + t->path +
                                        " do not give the version it declares (" +
                                        version_text(t->size, t->after) + "); nothing changed");
  }

  // The new record, and every file's change.
  Record record;
  record.name = patch.name;
  record.version = patch.version;
  record.patch = patch.checksum;
  record.generation = old.generation + 1;
  std::vector<Change> changes;
  std::uint64_t differing = 0;
  std::vector<std::string> lines;
  if (const int code =
          plan_patch_targets(place, patch, read, looked, actions, record, changes, lines);
      code != kClean) {
    return code;
  }
  if (const int code = plan_give_backs(place, patch, looked, actions, changes, lines);
      code != kClean) {
    return code;
  }
  if (const int code = plan_install_writes(place, changes, record, differing); code != kClean) {
    return code;
  }
  progress.reset();
  for (const std::string& line : lines) print_line(line);
  if (!patch.notes.empty()) print_line(patch.notes);
  if (changes.empty()) {
    record.generation = old.generation;
    if (old.name.empty() || old == record) {
      print_line(title + " is installed already: nothing changed");
      return kClean;
    }
  }
  const std::string what = plural(changes.size(), "file", "files") + ", " +
                           sorvane::with_thousands(differing) + " bytes";
  if (options.dry_run) {
    print_line("dry run: " + title + " would change " + what + "; nothing changed");
    return kClean;
  }
  if (const int code = run_set(kInstall, place, changes, record); code != kClean) {
    // A first install that changed nothing leaves no folder behind; one a killed or failed
    // rollback needs (its marker is there) stays for the next run.
    changes.clear();
    if (place.folder_made && kit::path_kind(place.marker) == kit::PathKind::missing) {
      static_cast<void>(remove_install_folder(kInstall, place, false));
    }
    return code;
  }
  changes.clear();  // the undo files they read are let go before any of them is removed
  remove_unnamed_undo_files(place, record);
  print_line(title + " installed: " + what + " changed in " + seconds_since(start) +
             "; patchkit uninstall " + options.application + " takes it out again");
  return kClean;
}

// Why the file `r` the install changed, which holds `now`, cannot be given back.
std::string changed_since_install(const Place& place, const std::string& title,
                                  const RecordTarget& r, const TargetNow& now) {
  return r.path + ": " +
         (now.kind == TargetNow::Kind::present ? "changed since " + title + " was installed (" +
                                                     version_text(now.size, now.sha256) + ")"
                                               : describe_target_problem(now)) +
         ": the application was updated or repaired since; put back the file as the install "
         "left it (" +
         kit::to_hex(r.after) +
         "), or, to keep the application as it is now, "
         "delete " +
         place.folder + " (the translation's original bytes go with it)";
}

// Adds the change that gives the file `r` back its original bytes from its undo files, the
// newest of which must be of what the install left.
std::error_code add_give_back(const Place& place, const RecordTarget& r, Looked& looked,
                              std::vector<Change>& changes) {
  Change& c = add_change(changes, r.path, looked, r.before);
  kit::UndoInfo info;
  std::error_code why = kit::read_undo(join_path(place.folder, r.undo.back()), info);
  if (!why && info.after_digest != r.after) why = make_error_code(kit::Fault::journal_mismatch);
  if (!why) why = add_undo_steps(place, r.undo, c);
  return why;
}

// Looks at every file the install changed: a change for each that holds what the install left,
// a count of those that hold the original, a problem for any other. A problem that stops the
// run said and kFailed, or kClean.
int plan_uninstall(const Place& place, bool dry_run, const std::string& title,
                   std::vector<Looked>& looked, std::vector<Change>& changes,
                   std::vector<std::string>& problems, std::size_t& original) {
  const Record& record = place.record;
  for (std::size_t i = 0; i < record.targets.size(); ++i) {
    if (record.targets[i].undo.empty()) continue;  // found translated already: left as it was
    if (auto p = look(place, record.targets[i].path, dry_run, looked[i]); !p.empty()) {
      return report_failure(kUninstall, p + "; nothing changed");
    }
  }
  sum_looked(looked);
  for (std::size_t i = 0; i < record.targets.size(); ++i) {
    const RecordTarget& r = record.targets[i];
    if (r.undo.empty()) continue;
    const TargetNow& now = looked[i].now;
    if (holds(now, r.size, r.before)) {
      ++original;
      continue;
    }
    if (!holds(now, r.size, r.after)) {
      problems.push_back(changed_since_install(place, title, r, now));
      continue;
    }
    if (auto why = add_give_back(place, r, looked[i], changes)) {
      problems.push_back(r.path + ": its undo files in " + place.folder +
                         " cannot be used: " + kit::describe(why));
    }
  }
  return kClean;
}

int run_uninstall(const UninstallOptions& options) {
  const std::string& application = options.application;
  const bool dry_run = options.dry_run;
  const auto start = std::chrono::steady_clock::now();
  Place place;
  if (!open_place(kUninstall, application, dry_run, place)) return kFailed;
  const Record& record = place.record;
  if (record.name.empty()) {
    print_line("nothing is installed in " + application + ": nothing changed");
    return remove_install_folder(kUninstall, place, dry_run);
  }
  const std::string title = record.name + " " + record.version;
  std::vector<Looked> looked(record.targets.size());
  std::vector<Change> changes;
  std::vector<std::string> problems;
  std::size_t original = 0;
  if (const int code = plan_uninstall(place, dry_run, title, looked, changes, problems, original);
      code != kClean) {
    return code;
  }
  if (!problems.empty()) {
    for (const std::string& line : problems) print_line(line);
    return report_failure(kUninstall, plural(problems.size(), "file", "files") +
                                          " cannot be given back; nothing changed");
  }
  std::uint64_t differing = 0;
  for (Change& c : changes) {
    if (auto e = plan_change(c, differing)) {
      return report_failure(
          kUninstall, c.relative + ": cannot be read: " + kit::describe(e) + "; nothing changed");
    }
  }
  const std::string what = plural(changes.size(), "file", "files") + " given back, " +
                           sorvane::with_thousands(differing) + " bytes";
  if (dry_run) {
    print_line("dry run: " + title + ": " + what + "; nothing changed");
    return kClean;
  }
  if (const int code = run_set(kUninstall, place, changes, Record{}); code != kClean) return code;
  changes.clear();  // the undo files they read are let go before the folder is removed
  if (const int code = remove_install_folder(kUninstall, place, dry_run); code != kClean)
    return code;
  print_line(title + " uninstalled: " + what + " written in " + seconds_since(start) +
             (original > 0 ? "; " + std::to_string(original) + " held the original already" : ""));
  return kClean;
}

}  // namespace patchkit
