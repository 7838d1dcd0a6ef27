// The data files both texture programs visit: the arguments taken as masks by one rule, the name
// of every matched file printed as it is visited, and the message box of the two programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/platform/platform.h"

namespace texinsert {

// A message box with the caption "Error".
void error_box(const std::string& text);

// What a visit of one data file asks of the walk.
enum class Visit {
  next,  // go on with the next file
  stop,  // the run ends here with 22
};

constexpr int kSuccess = 0;
constexpr int kNotFound = 22;

// Visits every data file the arguments name, in order, printing each one's name first. Where the
// shell expands masks (POSIX), every argument is taken: one that names an existing entry is that
// entry alone, one that names nothing is a pattern. Elsewhere the first argument is the mask and
// the rest are ignored. Matched folders are passed over. An argument that matches nothing shows
// "Not find file(s)!" and ends the run. Returns 0, or 22 when the run ended early.
int for_each_data_file(const std::vector<std::string>& arguments,
                       const std::function<Visit(const kit::FoundFile&)>& visit);

// The same walk for front ends other than the two programs: `every_argument` takes every
// argument as a mask on every system (the Windows console passes masks on unexpanded, one per
// argument), and `on_no_match`, when given, says that an argument matches nothing in place of
// the message box; the run ends there with 22 all the same.
struct WalkOptions {
  bool every_argument = kit::kShellExpandsMasks;
  std::function<void(const std::string& argument)> on_no_match;
};
int for_each_data_file(const std::vector<std::string>& arguments,
                       const std::function<Visit(const kit::FoundFile&)>& visit,
                       const WalkOptions& options);

// The program's arguments after its name.
std::vector<std::string> arguments_of(int argc, char** argv);

// True when the file changed under a view of it while the view was read: the view met a shrunk
// or failing file, or the file's size is no longer the view's.
std::error_code changed_under(const kit::File& file, const kit::FileView& view);

// A read-only view of the data file beside its planning image, for the scan to find records
// ahead in (PlanOptions::original: pass its data(), null when it could not be had); and the
// check of both views after the scan.
kit::FileView read_ahead_view(const kit::File& file, const kit::FileView& image);
std::error_code changed_under(const kit::File& file, const kit::FileView& image,
                              const kit::FileView& ahead);

}  // namespace texinsert
