// sorvane: writes the texts of a string table into fixed UTF-16 slots of a target file.
#include <string>

#include "sorvane/run.h"

using kit::console_print;

int main(int argc, char** argv) {
  if (argc < 3) {
    console_print("%s\n",
                  "Using sorvane.exe <NAME OF THE STRING TABLE> <NAME OF THE FILE> [NOT RUS]");
    return sorvane::kMissingArguments;
  }
  const std::string table_path = argv[1];
  const std::string target_path = argv[2];
  sorvane::InsertOptions options;
  options.cyrillic_mapping = argc < 4;
  options.refuse_far_offsets = true;

  // The error log first, then the inputs; a run killed earlier left its journal: the target is
  // rolled back before anything else.
  sorvane::RunFiles files;
  if (const int failed = sorvane::open_run_files(table_path, target_path, files)) return failed;
  // Read the table and plan every slot without writing; the error log gets the cut texts.
  sorvane::ConsoleEvents events(files.log);
  sorvane::StringInsertion plan;
  if (!sorvane::plan_run(files, options, events, plan)) return sorvane::kFailed;
  if (!sorvane::close_log(files)) return sorvane::kFailed;
  // Commit through the journal: every slot, or none.
  if (!sorvane::commit_run(files, plan)) return sorvane::kFailed;
  return sorvane::kSuccess;
}
