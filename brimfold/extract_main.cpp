// brimfold-extract: writes the character block of every font entry of a resource file to the
// font data file that brimfold fills it from, so that inserting the untouched files gives back
// the very same resource file. The resource file is only read.
#include <string>
#include <string_view>
#include <system_error>

#include "brimfold/font_extract.h"
#include "brimfold/font_run.h"
#include "brimfold/resource_index.h"
#include "common/engine/change_report.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"

using brimfold::fail;
using brimfold::kNotFound;
using brimfold::kSuccess;
using kit::console_print;
using Status = brimfold::FontExtraction::Status;

namespace {

constexpr const char* kUsage = "Usage - brimfold-extract <File>\n";

constexpr const char* kHelp =
    "Writes the character block of every font entry of a resource file to the font data file\n"
    "that brimfold fills it from: BASE\\NAME.font, BASE being the file's path up to the first\n"
    "dot of its last component. Each file holds four bytes, the block's size as a little-endian\n"
    "32-bit value (brimfold ignores them), then the block. The folders brimfold creates are\n"
    "created; existing font data files are replaced whole, never through a link below BASE.\n"
    "Inserting the untouched files with brimfold changes no byte of the resource file.\n"
    "\n"
    "Exit codes: 0 done, 22 the resource file cannot be opened or read, or a font data file\n"
    "cannot be written or is refused, -1 bad arguments, -2 the resource file cannot be mapped,\n"
    "-3 it is not a resource file or its header or index reaches past its end.\n";

}  // namespace

int main(int argc, char** argv) {
  // --help counts only as the single argument. It prints the usage and the help and exits with
  // success.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    console_print("%s\n%s", kUsage, kHelp);
    return kSuccess;
  }
  // Any other argument count, or a lone argument starting with "--", is a bad-arguments exit. A
  // file name starting with "--" cannot be given.
  if (argc != 2 || std::string_view(argv[1]).starts_with("--")) {
    console_print("%s", kUsage);
    return brimfold::kBadArguments;
  }
  const std::string file_path = argv[1];

  // Read under a shared lock, after what a killed insert left is rolled back.
  kit::Target target;
  // Opening for reading first rolls back what a killed insert left. A stopped opening ends with
  // its line as the failure; otherwise a non-empty line is printed and the run goes on.
  const kit::Target::Opening opening = target.open(file_path, kit::TargetUse::read);
  if (opening.stopped()) return fail(opening.line, kNotFound);
  if (!opening.line.empty()) console_print("%s\n", opening.line.c_str());
  if (opening.cannot_open()) return fail(file_path + " - Cannot open!", kNotFound);
  const kit::File& file = target.file();
  std::error_code why;
  // A size query error is reported with exit 22, like a file that cannot be opened.
  const std::uint64_t size = file.size(why);
  if (why) return fail(kit::io_failure_text(file_path, why), kNotFound);
  // A file under four bytes is reported as not a resource file, with kBadHeaderOrIndex (-3 in the
  // help), before any mapping is tried.
  if (size < 4) {
    return fail(brimfold::header_message(brimfold::HeaderCheck::not_resource_file, file_path),
                brimfold::kBadHeaderOrIndex);
  }
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  // A failed mapping gets its own exit code, kCannotMap (-2 in the help).
  if (!view) return fail("Memory Luck!", brimfold::kCannotMap);

  const brimfold::FontExtraction done = brimfold::extract_font_data_files(file, view, file_path);
  // A resource file that changed under the walk exits 22. Every other status that is not done
  // means the header or index was bad.
  if (done.status == Status::file_changed) return fail(done.failure, kNotFound);
  if (done.status != Status::done) return fail(done.failure, brimfold::kBadHeaderOrIndex);
  // Any refused or failed output makes the exit 22, even when other font data files were written.
  // Refused entries and kept outputs do not change the exit code.
  return done.failed + done.refused_outputs > 0 ? kNotFound : kSuccess;
}
