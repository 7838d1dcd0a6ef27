#include "common/change_report.h"

namespace kit {

std::error_code recover_with_report(const std::string& path, std::string& line) {
  line.clear();
  Recovery found = Recovery::none;
  if (auto why = recover(path, found)) {
    line = journal_path(path) + " - " + describe(why) + ": " + path + " is left as it is";
    return why;
  }
  if (found == Recovery::rolled_back) {
    line = path + " - Rolled back an interrupted run from " + journal_path(path);
  }
  return {};
}

std::string change_failure_text(const std::string& path, const ChangeOutcome& outcome) {
  std::string text = io_failure_text(path, outcome.why);
  if (!outcome.touched) {
    text += " - nothing changed";
  } else if (outcome.rolled_back) {
    text += " - rolled back, unchanged";
  } else {
    text +=
        " - not rolled back: " + journal_path(path) + " holds its original bytes for the next run";
  }
  return text;
}

std::string io_failure_text(const std::string& path, const std::error_code& why) {
  return path + " - " + describe(why);
}

}  // namespace kit
