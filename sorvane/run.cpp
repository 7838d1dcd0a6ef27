#include "sorvane/run.h"

#include <new>
#include <span>
#include <system_error>
#include <utility>

#include "common/engine/change_report.h"
#include "common/engine/engine.h"
#include "sorvane/insertion.h"

namespace sorvane {
namespace {

using kit::console_print;

int not_found() {
  console_print("%s%s\n", "Error - ", "Not find file(s)!");
  console_print("%s\n", "Using Quelt <NAME OF THE STRING TABLE> <NAME OF THE FILE>");
  return kFailed;
}

bool names_same_file(const std::string& a, const std::string& b) {
  const auto first = kit::path_identity(a);
  return first && first == kit::path_identity(b);
}

bool fail(const std::string& text) {
  console_print("Error - %s!\n", text.c_str());
  return false;
}

}  // namespace

int open_run_files(const std::string& table_path, const std::string& target_path, RunFiles& files) {
  files.table_path = table_path;
  files.target_path = target_path;
  // The log is created before the inputs are opened, so it must never be one of them.
  files.log_path = kit::native_path(error_log_path(target_path));
  if (names_same_file(files.log_path, table_path) || names_same_file(files.log_path, target_path)) {
    console_print("Error - Error log %s is an input file!\n", files.log_path.c_str());
    return kFailed;
  }
  files.log = kit::TextLog::create(files.log_path);
  if (!files.log) {
    console_print("Error - Cannot create error log %s!\n", files.log_path.c_str());
    return kFailed;
  }
  // The log is open now and, on Windows, not shared: an input path that names it (one that did
  // not exist before) cannot be opened there, and is not here either.
  if (names_same_file(files.log_path, table_path) || names_same_file(files.log_path, target_path)) {
    return not_found();
  }
  files.table = kit::File::open(table_path, kit::FileAccess::read);
  if (!files.table) return not_found();
  // Read and written: the journal saves the bytes a run changes.
  const kit::Target::Opening opening = files.target.open(target_path, kit::TargetUse::change);
  if (opening.stopped()) {
    fail(opening.line);
    return kFailed;
  }
  if (!opening.line.empty()) console_print("%s\n", opening.line.c_str());
  // The table is still open, shared for reading only, so the same file cannot be the target.
  if (opening.cannot_open() || kit::same_file(files.table, files.target.file())) {
    return not_found();
  }
  return 0;
}

void ConsoleEvents::slot_length_out_of_range(const StringEntry& entry, EntryPlace) {
  accept_slot_length(entry.offset, entry.slot_length);
}

void ConsoleEvents::offset_out_of_range(const StringEntry& entry, EntryPlace) {
  console_print("Error - Offset %08X out of range!\n", static_cast<unsigned>(entry.offset));
}

void ConsoleEvents::not_utf8(const StringEntry& entry, EntryPlace) {
  console_print("Error - Text at offset %08X is not valid UTF-8!\n",
                static_cast<unsigned>(entry.offset));
}

void ConsoleEvents::cut(std::string_view text, std::string_view cut, EntryPlace) {
  log_text(text);
  log_text(cut);
}

void ConsoleEvents::log_text(std::string_view text) {
  escape_text(text, escaped_);
  log_.write(escaped_);
  log_.write("\n");
}

bool plan_run(RunFiles& files, const InsertOptions& options, PlanEvents& events,
              StringInsertion& plan) {
  std::error_code why;
  const std::uint64_t table_size = files.table.size(why);
  if (why) return fail(kit::io_failure_text(files.table_path, why));
  const std::uint64_t target_size = files.target.file().size(why);
  if (why) return fail(kit::io_failure_text(files.target_path, why));

  // A UTF-8 table's log starts with the mark too.
  char mark[kUtf8ByteOrderMark.size()] = {};
  if (table_size >= sizeof mark) {
    if ((why = files.table.read_exact(0, mark, sizeof mark))) {
      return fail(kit::io_failure_text(files.table_path, why));
    }
    if (is_utf8_table(std::string_view(mark, sizeof mark))) files.log.write(kUtf8ByteOrderMark);
  }
  const auto read = [&files](std::uint64_t position, std::span<char> into) {
    return files.table.read_exact(position, into.data(), into.size());
  };
  try {
    plan = plan_string_insertion(read, table_size, target_size, options, &events, why);
  } catch (const std::bad_alloc&) {
    console_print("Error - Not enough memory for %s!\n", files.table_path.c_str());
    return false;
  }
  if (why) return fail(kit::io_failure_text(files.table_path, why));
  files.table.close();
  return true;
}

bool close_log(RunFiles& files) {
  if (const std::error_code why = files.log.close()) {
    return fail(kit::io_failure_text(files.log_path, why));
  }
  return true;
}

bool commit_run(RunFiles& files, StringInsertion& plan) {
  const kit::TargetOutcome outcome = files.target.change(plan.change, plan.hand_over_new_bytes());
  if (outcome.failed()) return fail(kit::change_failure_text(files.target_path, outcome));
  if (const std::error_code why = files.target.close()) {
    return fail(kit::io_failure_text(files.target_path, why));
  }
  return true;
}

}  // namespace sorvane
