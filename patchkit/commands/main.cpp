// patchkit: the front door for people to the kit's inserters and extractors.
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "common/version.h"
#include "patchkit/commands/commands.h"
#include "patchkit/project/front.h"

namespace {

int run(int argc, char** argv) {
  CLI::App app{"Checks, inserts and extracts the translated content of binary data files.",
               "patchkit"};
  patchkit::use_plain_help(app);
  app.set_version_flag("--version", "patchkit " KIT_VERSION);
  app.require_subcommand(1);
  CLI::App& insert =
      *patchkit::add_group(app, "insert", "Puts translated content into a file in place");
  CLI::App& extract =
      *patchkit::add_group(app, "extract", "Writes a file's content out for translation");
  CLI::App& project = *patchkit::add_group(
      app, "project",
      "Translation projects: one patchkit.toml drives every insertion into an application");
  // One line per subcommand; the kinds of a group are added to it.
  const std::vector<patchkit::Command> commands = {
      patchkit::add_check_command(app),
      patchkit::add_insert_strings_command(insert),
      patchkit::add_insert_textures_command(insert),
      patchkit::add_insert_fonts_command(insert),
      patchkit::add_extract_strings_command(extract),
      patchkit::add_extract_textures_command(extract),
      patchkit::add_extract_fonts_command(extract),
      patchkit::add_undo_command(app),
      patchkit::add_project_init_command(project),
      patchkit::add_project_check_command(project),
      patchkit::add_project_status_command(project),
      patchkit::add_project_apply_command(project),
      patchkit::add_project_undo_command(project),
      patchkit::add_project_update_command(project),
      patchkit::add_project_pack_command(project),
      patchkit::add_install_command(app),
      patchkit::add_uninstall_command(app),
  };
  const std::span<char*> words(argv, static_cast<std::size_t>(argc));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; any other mistake on the command line is a refusal, said the
    // way every other failure is.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? patchkit::kClean : patchkit::kFailed;
    const std::string text =
        patchkit::argument_error_text(app, {words.begin() + 1, words.end()}, e);
    static_cast<void>(std::fputs(text.c_str(), stderr));
    return patchkit::kFailed;
  }
  for (const auto& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return patchkit::kFailed;
}

}  // namespace

// Nothing may escape main: building the parser or a run can still throw (std::bad_alloc, a
// parser error outside parsing), and that ends as a failure that says so, never as a crash.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Standard error is the last place to say it: a failed write there has nowhere to go.
    static_cast<void>(std::fprintf(stderr, "patchkit: %s\n", e.what()));
  } catch (...) {
    static_cast<void>(std::fputs("patchkit: unexpected failure\n", stderr));
  }
  return patchkit::kFailed;
}
