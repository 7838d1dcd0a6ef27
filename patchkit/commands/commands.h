// The subcommands of patchkit. Each lives in a file of its own and adds itself to the command
// line before it is parsed; main.cpp runs the one the command line names.
#pragma once

#include "patchkit/project/command.h"

namespace patchkit {

// patchkit check TABLE TARGET [--json]
Command add_check_command(CLI::App& app);

// The translation project subcommands, added to `project` (the "patchkit project" parser):
// patchkit project init DIR APP_DIR [--strings TARGET]... [--textures MASK]... [--fonts FILE]...
Command add_project_init_command(CLI::App& project);
// patchkit project check [DIR]
Command add_project_check_command(CLI::App& project);
// patchkit project status [DIR]
Command add_project_status_command(CLI::App& project);
// patchkit undo FILE
Command add_undo_command(CLI::App& app);

// The kinds of the groups `patchkit insert KIND` and `patchkit extract KIND`, each added to its
// group's parser.
// patchkit insert fonts FILE [--dry-run]
Command add_insert_fonts_command(CLI::App& insert);
// patchkit extract fonts FILE [--force]
Command add_extract_fonts_command(CLI::App& extract);

// patchkit insert strings TABLE TARGET [--dry-run] [--allow-grow] [--pad space|zero]
// [--no-cyrillic], added to `insert` (the "patchkit insert" parser)
Command add_insert_strings_command(CLI::App& insert);
// patchkit extract strings TARGET NEW_TABLE [--table TABLE | --scan [--min UNITS] [--odd]
// [--script LIST]] [--force], added to `extract` (the "patchkit extract" parser)
Command add_extract_strings_command(CLI::App& extract);

// The insert and extract subcommands, added to `insert` and `extract` (their parsers):
// patchkit insert textures MASK... [--dry-run]
Command add_insert_textures_command(CLI::App& insert);
// patchkit extract textures MASK... [--png] [--sheet SHEET.png] [--force]
Command add_extract_textures_command(CLI::App& extract);

// patchkit project apply [DIR] [--dry-run]
Command add_project_apply_command(CLI::App& project);
// patchkit project undo [DIR]
Command add_project_undo_command(CLI::App& project);
// patchkit project update APP_DIR [DIR]
Command add_project_update_command(CLI::App& project);
// patchkit project pack PATCH [DIR]
Command add_project_pack_command(CLI::App& project);

// patchkit install PATCH APP_DIR [-n], patchkit uninstall APP_DIR
Command add_install_command(CLI::App& app);
Command add_uninstall_command(CLI::App& app);

}  // namespace patchkit
