// The steps of a sorvane run, each with the program's own messages on the console: open the
// error log and the inputs, recover, plan, close the log, commit. `main` calls them in order.
#pragma once

#include <string>

#include "common/engine/engine.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/text_log.h"
#include "sorvane/string_plan.h"

namespace sorvane {

constexpr int kSuccess = 1;
constexpr int kFailed = 22;  // an input not found, or an I/O failure: the target is unchanged
constexpr int kMissingArguments = 99;

struct RunFiles {
  std::string table_path;
  std::string target_path;
  std::string log_path;
  kit::TextLog log;
  kit::File table;
  kit::Target target;  // locked exclusive, rolled back, open for reading and writing
};

// Creates the error log, then opens the table for reading and the target for reading and
// writing (under its lock, rolled back from a journal a killed run left, printing the one line
// about it). 0, or the exit code after the messages have been printed.
int open_run_files(const std::string& table_path, const std::string& target_path, RunFiles& files);

// The classic reports: slot lengths and offsets out of range and invalid UTF-8 on the console, cut
// texts (whole, then cut) escaped in the error log.
class ConsoleEvents final : public PlanEvents {
 public:
  explicit ConsoleEvents(kit::TextLog& log) : log_(log) {}
  void slot_length_out_of_range(const StringEntry& entry, EntryPlace) override;
  void offset_out_of_range(const StringEntry& entry, EntryPlace) override;
  void not_utf8(const StringEntry& entry, EntryPlace) override;
  void cut(std::string_view text, std::string_view cut, EntryPlace) override;

 private:
  void log_text(std::string_view text);
  kit::TextLog& log_;
  std::string escaped_;
};

// Reads the table through and plans the run against the target's size; false after a message
// when the table or the target cannot be read.
bool plan_run(RunFiles& files, const InsertOptions& options, PlanEvents& events,
              StringInsertion& plan);

// Flushes and closes the error log; false after a message naming it when it could not be
// written.
bool close_log(RunFiles& files);

// Commits the plan to the target through the engine; false after a message when it failed. The
// plan's slots go with the commit: what they hold is given back while the journal is removed.
bool commit_run(RunFiles& files, StringInsertion& plan);

}  // namespace sorvane
