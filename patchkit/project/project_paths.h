// What the project subcommands share: finding and reading a project's file, where its paths lead,
// and what a target file holds now.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/change_set.h"
#include "common/engine/target.h"
#include "common/platform/sha256.h"
#include "common/util/file_sum.h"
#include "common/util/output_file.h"
#include "patchkit/project/project_file.h"

namespace patchkit {

// The bytes of a file the project writes: held, or made only when the file is written, so that a
// command writing thousands of files (and the original bytes of a whole data file) never holds
// them all at once. `make` hands the bytes to the sink in order, in pieces of any size.
using ByteSink = std::function<std::error_code(std::string_view bytes)>;
using ByteMaker = std::function<std::error_code(const ByteSink& sink)>;
struct OutputBytes {
  std::string held;  // the bytes, when `make` is empty
  ByteMaker make;

  // Gives the bytes to `sink`, held or made.
  std::error_code put(const ByteSink& sink) const { return make ? make(sink) : sink(held); }
  // The bytes in memory (for a file small enough to compare with what is there).
  std::error_code text(std::string& out) const;
};

// The project file's name in the project folder.
constexpr std::string_view kProjectFileName = "patchkit.toml";

// `relative` (folders separated by '/' or '\') below `folder`, for the file calls.
std::string join_path(const std::string& folder, std::string_view relative);
// An absolute path: a separator first, or a drive letter.
bool is_absolute_path(std::string_view path);

struct OpenedProject {
  std::string folder;       // the project folder as the command line gave it
  std::string file;         // its patchkit.toml
  std::string application;  // the application folder, ready for the file calls
  Project project;
};

// Reads FOLDER/patchkit.toml. On failure prints why ("patchkit project check: ..." and one line
// per problem, "patchkit.toml:3:1: ...") and returns false.
bool open_project(const std::string& folder, std::string_view command, OpenedProject& out);

// A file of the application as it is now.
struct TargetNow {
  enum class Kind {
    missing,     // nothing under its name
    not_a_file,  // a folder, a link or anything else where a file belongs
    link_above,  // a symbolic link or junction on the way to it below the application folder
    unreadable,  // there, but it cannot be opened or read (`why`)
    present,     // `size` and `sha256` hold
  };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  kit::Sha256Digest sha256{};
  std::error_code why;
  std::string link;      // link_above: the link met
  std::string recovery;  // unreadable: what stopped the rollback of a killed run's change
};
// What the target `relative` below `application` is now, read through `handle`, opened for `use`
// (kit::Target::open: locked, what a killed run left of a change rolled back, checked to be the
// file at its path) and left open and locked for the caller: a run that goes on to change the
// file changes the file it examined.
TargetNow examine_target(const std::string& application, std::string_view relative,
                         kit::Target& handle, kit::TargetUse use);
// The same for a run that only reads it: the shared lock is held while the file is read.
TargetNow examine_target(const std::string& application, std::string_view relative);

// examine_target in two steps, for a run that sums many files: `open_target` does all but the
// sum (a file it finds is `present` with its size, its SHA-256 not yet taken), and `sum_targets`
// then sums every one of them that is present, the files shared out over the processor's threads
// (a file to a thread at a time): the run takes as long as its largest file, not as all of them.
TargetNow open_target(const std::string& application, std::string_view relative,
                      kit::Target& handle, kit::TargetUse use);
// With `change`, the same reading also gives `changed`: the file's digest as the change would
// leave it (unset when the file cannot be read).
struct OpenedTarget {
  kit::Target* handle = nullptr;
  TargetNow* now = nullptr;
  const kit::ChangeOfBytes* change = nullptr;
  std::optional<kit::Sha256Digest>* changed = nullptr;
};
void sum_targets(const std::vector<OpenedTarget>& targets);

// The targets of a change set checked to be still at their paths (kit::Target::still_in_place):
// the message naming the first that is not ("app/ui.bin - the file was moved or replaced during
// the run"), or empty when every one is.
std::string moved_target(const std::vector<const kit::Target*>& handles);

// A change set's journals written with its targets held where they stand: every target checked to
// be still at its path before the first journal and again after the last, just before the first
// byte. `moved` names the first that is not (moved_target); when it was found after the journals
// were written, the set has been abandoned and `failure` says what that gave back. Otherwise
// `failure` is the journals' own.
struct PreparedSet {
  std::string moved;
  bool journals_written = false;
  kit::ChangeSetFailure failure;
};
PreparedSet prepare_in_place(kit::ChangeSet& set, const std::vector<const kit::Target*>& handles);

// "a symbolic link or junction is in the way: data" and the like, for one target.
std::string describe_target_problem(const TargetNow& now);

// Why the file `now` is not the version `record` holds ("not the version this project was made
// for (size 12, expected 10)", "translated already (...)", a problem of `describe_target_problem`);
// empty when it is.
std::string version_problem(const TargetRecord& record, const TargetNow& now);

// The marker of the change set that `project apply` and `project undo` make across the targets:
// FOLDER/patchkit.toml-changeset.
std::string change_set_marker(const OpenedProject& opened);

// Where and why the change set across the targets failed: "MARKER: WHY" or "TARGET: WHY".
std::string set_failure_text(const kit::ChangeSet& set, const std::string& marker,
                             const kit::ChangeSetFailure& failure);

// Drops the change set unfinished and mends its targets at once from `marker`, as the next run
// would. True when every target is as it was.
bool drop_change_set(std::unique_ptr<kit::ChangeSet>& set, const std::string& marker);

// Writes `project` in place of the project file `opened` read, whole or not at all.
[[nodiscard]] std::error_code write_project_file(const OpenedProject& opened,
                                                 const Project& project);

// `path` made absolute (from the working folder), for the change set's marker: a later run from
// another folder finds the same files.
std::string absolute_path(const std::string& path);

// Mends what a killed `project apply` or `project undo` left (kit::recover_change_set) and says
// what it did ("patchkit project apply: an earlier run was cut short: 2 targets rolled back").
// False, having said why, when that could not be done: the command stops.
bool recover_project(const OpenedProject& opened, std::string_view command);

// Outputs written whole and not yet under their names, for a run that writes thousands of them:
// flushed at one go, then each renamed into place and their folders flushed. Nothing stands
// under an output's name before its bytes are on disk; those never put in place go with the
// batch.
class OutputBatch {
 public:
  // At most so many wait (and keep their temporary files) at a time: settle() when full().
  static constexpr std::size_t kLimit = 512;
  void add(std::string relative, kit::OutputFile file);
  bool full() const { return waiting_.size() >= kLimit; }
  // Puts every waiting output in place; the relative path of any that could not be goes to
  // `failed`.
  std::error_code settle(std::string& failed);

 private:
  std::vector<std::pair<std::string, kit::OutputFile>> waiting_;
};

// Files of the project folder replaced together (project update): each is written whole below
// .patchkit/update/ first, then the list of them (.patchkit/update/ready) is written, and only
// then is each renamed into place. `relative` paths use '/'.
struct StagedFile {
  std::string relative;
  OutputBytes bytes;
  std::uint64_t work = 0;  // what making it reads (a texture's pixel data), for the progress line
};
[[nodiscard]] std::error_code replace_together(const std::string& folder,
                                               const std::vector<StagedFile>& files);
// What a run cut short left of that: with the list, the renames are completed; without it,
// the files staged are dropped. Every project command does this before it reads the project.
[[nodiscard]] std::error_code complete_replacement(const std::string& folder);

}  // namespace patchkit
