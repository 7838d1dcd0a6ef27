// The subcommands of patchkit, each as its options and the function that runs it. Each lives in a
// file of its own; the command line (command_line.cpp) fills the options and calls the run
// function of the one it names, so that the parser's header is compiled there alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "patchkit/project/command.h"

namespace patchkit {

// Enough lines to see what kind of mistakes a table holds, few enough that the summary stays on
// the screen.
constexpr std::size_t kDefaultMaxMessages = 40;

// --max-messages N, -q/--quiet and --script LIST of the subcommands that report on a string table
// (table_report.h).
struct TableReportOptions {
  std::size_t max_messages = kDefaultMaxMessages;  // 0: every message
  bool quiet = false;                              // the summary only
  std::string scripts;                             // --script; empty: the default scripts
};

// patchkit check TABLE TARGET [--json]
struct CheckOptions {
  std::string table;
  std::string target;
  bool json = false;
  TableReportOptions report;
};
int run_check(const CheckOptions& options);

// patchkit insert strings TABLE TARGET [--dry-run] [--allow-grow] [--pad space|zero]
// [--no-cyrillic] [--force]
struct InsertStringsOptions {
  std::string table;
  std::string target;
  bool dry_run = false;
  bool allow_grow = false;
  std::string pad = "space";
  bool no_cyrillic = false;
  bool force = false;
  TableReportOptions report;
};
int run_insert_strings(const InsertStringsOptions& options);

// patchkit insert textures MASK... [--dry-run]
struct InsertTexturesOptions {
  std::vector<std::string> masks;
  bool dry_run = false;
};
int run_insert_textures(const InsertTexturesOptions& options);

// patchkit insert fonts FILE [--dry-run]
struct InsertFontsOptions {
  std::string file;
  bool dry_run = false;
};
int run_insert_fonts(const InsertFontsOptions& options);

// patchkit extract strings TARGET NEW_TABLE [--table TABLE | --scan [--min UNITS] [--odd]
// [--script LIST]] [--force]
struct ExtractStringsOptions {
  std::string target;
  std::string output;
  std::string table;
  bool scan = false;
  std::uint32_t min_units = 4;
  bool odd = false;
  std::string scripts;
  bool force = false;
};
int run_extract_strings(const ExtractStringsOptions& options);

// patchkit extract textures MASK... [--png] [--sheet SHEET.png] [--force] [--threads N]
struct ExtractTexturesOptions {
  std::vector<std::string> masks;
  bool png = false;
  std::string sheet;
  bool force = false;
  unsigned threads = 0;  // 0: one per core
};
int run_extract_textures(const ExtractTexturesOptions& options);

// patchkit extract fonts FILE [--force]
struct ExtractFontsOptions {
  std::string file;
  bool force = false;
};
int run_extract_fonts(const ExtractFontsOptions& options);

// patchkit undo FILE
struct UndoOptions {
  std::string file;
};
int run_undo(const UndoOptions& options);

// patchkit project init DIR APP_DIR [--strings FILE]... [--textures MASK]... [--fonts FILE]...
struct ProjectInitOptions {
  std::string folder;
  std::string application;
  std::vector<std::string> strings;
  std::vector<std::string> textures;
  std::vector<std::string> fonts;
  bool strings_table = false;   // a string table for each strings target instead of a PO file
  std::string scripts;          // --script: the scan's scripts; empty: the default ones
  std::string language;         // --language: the PO files' Language
  std::uint32_t min_units = 4;  // --min
  bool zero_room = false;       // --zero-room
};
int run_project_init(const ProjectInitOptions& options);

// patchkit project check [DIR]
struct ProjectCheckOptions {
  std::string folder;
  TableReportOptions report;
};
int run_project_check(const ProjectCheckOptions& options);

// patchkit project status [DIR]
int run_project_status(const std::string& folder);

// patchkit project apply [DIR] [--dry-run] [--force] [--strict]
struct ProjectApplyOptions {
  std::string folder;
  bool dry_run = false;
  bool force = false;
  bool strict = false;  // a translation too long for its slot refuses the run
  TableReportOptions report;
};
int run_project_apply(const ProjectApplyOptions& options);

// patchkit project undo [DIR]
int run_project_undo(const std::string& folder);

// patchkit project update APP_DIR [DIR]
struct ProjectUpdateOptions {
  std::string application;
  std::string folder;
  std::string scripts;          // --script: the scan's scripts; empty: the default ones
  std::uint32_t min_units = 4;  // --min
};
int run_project_update(const ProjectUpdateOptions& options);

// patchkit project pack [PATCH] [DIR] [--vcdiff FOLDER] [--force]
struct ProjectPackOptions {
  ProjectApplyOptions apply;
  std::string patch;
  std::string vcdiff;         // the folder of the VCDIFF files, if asked for
  bool folder_given = false;  // DIR was on the command line (apply.folder is "." without it)
};
int run_project_pack(const ProjectPackOptions& options);

// patchkit install PATCH APP_DIR [--dry-run]
struct InstallOptions {
  std::string patch;
  std::string application;
  bool dry_run = false;
};
int run_install(const InstallOptions& options);

// patchkit uninstall APP_DIR [--dry-run]
struct UninstallOptions {
  std::string application;
  bool dry_run = false;
};
int run_uninstall(const UninstallOptions& options);

}  // namespace patchkit
