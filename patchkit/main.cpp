// patchkit: the front door for people to the kit's inserters and extractors.
#include <vector>

#include "patchkit/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Checks, inserts and extracts the translated content of binary data files.",
               "patchkit"};
  app.set_version_flag("--version", "patchkit 1.0.0");
  app.require_subcommand(1);
  CLI::App* project = app.add_subcommand(
      "project",
      "Translation projects: one patchkit.toml drives every insertion into an application");
  project->require_subcommand(1);
  const std::vector<patchkit::Command> commands = {patchkit::add_check_command(app),
                                                   patchkit::add_project_init_command(*project),
                                                   patchkit::add_project_check_command(*project),
                                                   patchkit::add_project_status_command(*project),
                                                   patchkit::add_project_apply_command(*project),
                                                   patchkit::add_project_undo_command(*project)};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; any other mistake on the command line is a refusal.
    return app.exit(e) == 0 ? patchkit::kClean : patchkit::kFailed;
  }
  for (const auto& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return patchkit::kFailed;
}
