// What project apply makes of every target, for the commands that need the translated bytes
// without writing them (project pack).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/project_file.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"

namespace patchkit {

// One target as project apply would leave it.
struct TargetTranslation {
  const TargetRecord& record;
  const kit::File& file;       // open, under this run's lock
  std::uint64_t size = 0;      // its size now
  const Originals& originals;  // the original bytes of every range in `ranges`, and more
  // What the steps write, normalised (the original bytes the project puts back elsewhere are
  // not in them).
  const std::vector<kit::ByteRange>& ranges;
  // Turns any bytes of the file into the translated ones, over every range of `ranges` and of
  // `originals` (those get their original bytes).
  const kit::PieceFiller& fill;
  // The file is the version recorded, as the project found it: its bytes are the original ones
  // (and `fill` leaves the ranges of `originals` that no step writes as they are).
  bool original = false;
};

// Plans every step as project apply does over the targets' original images, saying what
// apply says of each step and refusing what it refuses (`command` names the run in its
// messages), and hands each target's translation to `use`, in the order of the project file;
// `use` gives a problem that stops the run, or nothing. Writes nothing. Returns the exit code:
// kFailed when refused, kWarnings where apply would warn, kClean.
int translate_project(const OpenedProject& opened, const ProjectApplyOptions& options,
                      std::string_view command,
                      const std::function<std::string(const TargetTranslation&)>& use);

}  // namespace patchkit
