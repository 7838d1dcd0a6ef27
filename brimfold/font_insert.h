// Refilling the character blocks of a resource file's font entries, in two steps that any front
// end takes in this order:
//
//   plan    `plan_font_insertion` walks the index over a private copy-on-write view of the open
//           resource file (kit::ViewMode::private_copy): the same checks and messages as ever,
//           and for each font data file that is there and fits, its bytes go into the block of
//           the private image (cleared, then filled) and the block's range into a
//           kit::ChangePlan. Nothing reaches the resource file; the folders the entry names call
//           for are created unless `FontPlanOptions::make_folders` is off (a dry run).
//   commit  `commit_font_insertion` hands the plan to the file's target handle (checked in place,
//           reserve, journal, checked writes, journal deleted or kept as an undo file), copying
//           the new bytes from the private image.
//
// The plan says what it found: the font data files inserted (printed only once the commit has
// succeeded), the messages of refused entries in walk order, and how many usable fonts had no
// font data file that fits; a summary is `inserted.size()`, `messages.size()` and `passed_over`.
// A front end shows the messages, commits (or not, for a dry run) and reports:
//
//   kit::FileView view = kit::FileView::map(file, kit::ViewMode::private_copy, why);
//   FontInsertionPlan plan = plan_font_insertion(file, view, path, {.make_folders = !dry_run});
//   for (const EntryMessage& m : plan.messages) kit::show_message(m.text, m.caption);
//   if (plan.status == FontInsertionPlan::Status::planned && !dry_run)
//     outcome = commit_font_insertion(target, plan, view, keep_undo ? path + ".undo" : "");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/engine/engine.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"

namespace brimfold {

struct FontPlanOptions {
  // Create the folders of every usable entry's name, as brimfold does. Off: nothing is made.
  bool make_folders = true;
  // Told before each entry how many of how many the walk has handled, for a progress line.
  std::function<void(std::uint32_t done, std::uint32_t total)> walked = {};
};

// A message box of the walk: `text` under `caption`.
struct EntryMessage {
  std::uint32_t entry = 0;
  std::string text;
  std::string caption;
  std::string plain;  // the entry and the reason in words (EntryExamination::plain)
};

// A font data file whose bytes went into a block.
struct InsertedFont {
  std::uint32_t entry = 0;
  std::string path;  // as the file calls took it (and the Inserted line shows it)
  CharacterBlock block;
};

struct FontInsertionPlan {
  enum class Status {
    planned,            // the walk ran: `change` holds the blocks to write (maybe none)
    not_resource_file,  // shorter than 4 bytes or without "daeh": nothing to do, exit 0
    index_out_of_file,  // header or index does not fit: `failure`, exit kBadHeaderOrIndex
    read_failed,        // a font data file failed or ended early while read: `failure`, 22
    file_changed,       // the resource file shrank or failed under the run: `failure`, 22
  };
  Status status = Status::planned;
  // The message for the statuses that stop the run, caption "Error".
  std::string failure;
  kit::ChangePlan change;
  std::vector<InsertedFont> inserted;  // in walk order
  std::vector<EntryMessage> messages;  // refused entries, in walk order
  std::uint32_t passed_over = 0;       // usable fonts without a font data file that fits
  // Of those, the ones whose font data file is there but longer than the block + 4 bytes: the
  // file a person made too long (InsertedFont::path names it), in walk order.
  std::vector<InsertedFont> too_long;
};

// What became of a usable entry's font data file.
enum class FontFill {
  inserted,     // its bytes are in the block of the image
  passed_over,  // missing, or the resource file itself
  too_long,     // larger than the block + 4 bytes
  read_failed,  // it failed or ended early while read (`why`); the block may be half filled
};

// Fills the block of a usable entry in the image of `resource` from its font data file.
using FontFiller = std::function<FontFill(const ResourceFile& resource,
                                          const EntryExamination& font, std::error_code& why)>;

// The font data files on disk, for the resource file `file`: opened for reading, taken when they
// fit and are not `file` itself, their bytes after the first four put into the cleared block;
// below `root` when it is not empty.
FontFill fill_from_file(const kit::File& file, const ResourceFile& resource,
                        const EntryExamination& font, std::error_code& why,
                        const std::string& root = {});

// The walk over a writable image of `size` bytes of the resource file at `file_path` (whose base
// name names the folders), with font data from `fill`: every status but file_changed. The fuzz
// harness runs it over memory alone.
FontInsertionPlan plan_font_insertion_in_image(std::uint8_t* image, std::uint64_t size,
                                               const std::string& file_path,
                                               const FontPlanOptions& options,
                                               const FontFiller& fill);

// Plans the insertion into the resource file `file` (open for reading, and for writing when the
// plan is to be committed) at `file_path`, through `view`, a private_copy view of it whose image
// receives the new blocks. The walk stops at the first font data file that cannot be read whole;
// a status other than `planned` means nothing may be committed. A font data file that is the
// resource file itself (a link to it) is passed over, as the system's sharing refuses that open
// on Windows.
//
// The font data files are read from the working folder, as brimfold does, or from
// `font_data_root` when it is not empty (a translation project keeps them in its own folder);
// paths in the plan and its messages stay as the walk built them.
FontInsertionPlan plan_font_insertion(const kit::File& file, const kit::FileView& view,
                                      const std::string& file_path,
                                      const FontPlanOptions& options = {},
                                      const std::string& font_data_root = {});

// The planned bytes, written by the commit straight from the image of the view the plan was
// made through.
kit::NewBytes image_bytes(const kit::FileView& view);

// Commits a `planned` plan (any other is std::errc::invalid_argument, nothing touched) to the
// resource file `target` holds open for a change. With an empty `undo_path` the journal is
// deleted once the change stands; otherwise it is kept as the undo file `undo_path`, holding the
// digest of the file as the change left it. A plan without ranges changes nothing and writes no
// journal (nor an undo file).
kit::TargetOutcome commit_font_insertion(kit::Target& target, const FontInsertionPlan& plan,
                                         const kit::FileView& view,
                                         const std::string& undo_path = {});

}  // namespace brimfold
