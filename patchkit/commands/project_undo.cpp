// patchkit project undo [DIR]: gives every target of the project its original bytes back from
// those the project keeps in .patchkit/, all or nothing, and removes the record of the
// translation (translated_sha256) from patchkit.toml.
#include <memory>
#include <string>
#include <vector>

#include "common/engine/change_set.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/front.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"

namespace patchkit {
namespace {

int refuse(const std::string& message) {
  return report_failure("project undo", message);
}

// The change set failed (`why`, empty when already said): says so, and what became of the
// targets.
int refuse_set(const std::string& why, bool every_target_back) {
  if (!why.empty()) report_failure("project undo", why);
  return refuse(every_target_back ? "every target is as it was; nothing written"
                                  : "not every target could be put back as it was yet: the next "
                                    "patchkit project apply or undo does it first");
}

struct UndoTarget {
  const TargetRecord* record = nullptr;
  std::string path;    // absolute
  kit::Target handle;  // locked exclusive since its examination
  Originals originals;
  kit::ChangePlan plan;
};

// What undo does with one target: nothing where it is the original already (untranslated, or
// given back; `target` stays empty), gives it back (`target` made), or the reason it cannot.
std::string undo_target_of(const OpenedProject& opened, const TargetRecord& record,
                           std::unique_ptr<UndoTarget>& target) {
  auto made = std::make_unique<UndoTarget>();
  // Locked before it is read: what is examined is what is given back.
  const TargetNow now =
      examine_target(opened.application, record.path, made->handle, kit::TargetUse::change);
  if (now.kind != TargetNow::Kind::present) return describe_target_problem(now);
  if (now.size == record.size && now.sha256 == record.sha256) return {};
  if (!record.translated_sha256 || now.sha256 != *record.translated_sha256) {
    return "changed since the project was applied (SHA-256 " + kit::to_hex(now.sha256) +
           "): it is not given back";
  }
  if (now.size != record.size) return "the translation grew the file, which cannot be given back";
  made->record = &record;
  made->path = absolute_path(join_path(opened.application, record.path));
  const std::string store = originals_path(record.path);
  if (auto why = read_originals(join_path(opened.folder, store), made->originals)) {
    return "its original bytes in " + store + " cannot be used: " + kit::describe(why);
  }
  if (made->originals.size != record.size || made->originals.sha256 != record.sha256) {
    return "the original bytes in " + store + " belong to another version of the file";
  }
  std::error_code why;
  made->plan.old_size = made->plan.new_size = now.size;
  const Originals& originals = made->originals;
  std::uint64_t differing = 0;
  why = differing_ranges(made->handle.file(), now.size, originals.ranges, originals.filler(),
                         made->plan.ranges, differing);
  if (why) return "cannot be read: " + kit::describe(why);
  target = std::move(made);
  return {};
}

// One set across the targets, keeping no undo file (the project keeps the originals); the
// project file records them as no longer translated once every target is its original again.
int give_back(const OpenedProject& opened, const Project& project,
              const std::vector<std::unique_ptr<UndoTarget>>& targets, std::size_t original) {
  const std::string marker = change_set_marker(opened);
  auto set = std::make_unique<kit::ChangeSet>(marker);
  std::vector<const kit::Target*> handles;
  for (const auto& t : targets) {
    handles.push_back(&t->handle);
    const Originals& originals = t->originals;
    set->add(t->handle.file(), t->path, t->plan, kit::NewBytes(originals.filler()), "");
  }
  const auto failed = [&](const kit::ChangeSetFailure& failure) {
    return refuse_set(set_failure_text(*set, marker, failure), failure.restored);
  };
  // A target moved away from its path meanwhile is never written.
  const PreparedSet prepared = prepare_in_place(*set, handles);
  if (!prepared.moved.empty() && !prepared.journals_written)
    return refuse(prepared.moved + "; nothing written");
  if (!prepared.moved.empty()) return refuse_set(prepared.moved, prepared.failure.restored);
  if (prepared.failure) return failed(prepared.failure);
  if (auto f = set->commit()) return failed(f);
  if (auto f = set->keep_undo()) return failed(f);
  // Every target must now be its original, byte for byte as recorded.
  std::error_code why;
  for (std::size_t i = 0; i < set->size() && !why; ++i) {
    for (const auto& t : targets) {
      if (t->path == set->path(i) && set->after_digest(i) != t->record->sha256) {
        kit::console_print(
            "%s: the original bytes the project keeps do not give back the "
            "recorded original\n",
            t->record->path.c_str());
        why = make_error_code(kit::Fault::file_changed);
      }
    }
  }
  if (!why) why = write_project_file(opened, project);
  if (why) {
    // A target the kept bytes do not give back has been named already.
    const std::string said =
        why == kit::Fault::file_changed ? "" : opened.file + ": " + kit::describe(why);
    return refuse_set(said, drop_change_set(set, marker));
  }
  if (auto f = set->finish(); f && !set->stands()) return failed(f);
  const std::string summary = plural(targets.size(), "target", "targets") + " given back, " +
                              std::to_string(original) + (original == 1 ? " was" : " were") +
                              " the original already";
  kit::console_print("%s\n", summary.c_str());
  return kClean;
}

}  // namespace

int run_project_undo(const std::string& folder) {
  OpenedProject opened;
  if (!open_project(folder, "project undo", opened)) return kFailed;
  if (!recover_project(opened, "project undo")) return kFailed;

  // Every target translated by the project must still be as the translation left it, and the
  // project must keep its original bytes; otherwise nothing is written.
  std::vector<std::unique_ptr<UndoTarget>> targets;
  std::size_t original = 0, off = 0;
  for (const TargetRecord& record : opened.project.targets) {
    std::unique_ptr<UndoTarget> target;
    if (auto problem = undo_target_of(opened, record, target); !problem.empty()) {
      kit::console_print("%s: %s\n", record.path.c_str(), problem.c_str());
      ++off;
    } else if (target) {
      targets.push_back(std::move(target));
    } else {
      ++original;  // untranslated, or given back already
    }
  }
  if (off > 0) {
    return refuse(std::to_string(off) + " of " + std::to_string(opened.project.targets.size()) +
                  " targets cannot be given back: nothing written");
  }

  Project project = opened.project;
  for (TargetRecord& record : project.targets) record.translated_sha256.reset();
  if (!targets.empty()) return give_back(opened, project, targets, original);
  if (project != opened.project) {
    if (auto why = write_project_file(opened, project)) {
      return refuse(opened.file + ": " + kit::describe(why));
    }
  }
  kit::console_print("nothing to give back: every target is the original\n");
  return kClean;
}

}  // namespace patchkit
