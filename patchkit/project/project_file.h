// The translation project file, patchkit.toml: which translated content goes into which files of
// one application, and the state of those files before and after.
//
//   # patchkit project
//   application = "../app"        # required
//   strict = true                 # default false (and then not written): apply refuses a
//                                 # translation too long for its slot instead of cutting it
//
//   [release]                     # optional: how project pack names the patch for players
//   name = "Sample translation"   # default: the project folder's name
//   version = "2"                 # default: "1"
//   notes = "A short note"        # default: none
//
//   [[strings]]                   # one string table into one file; any number of these
//   table = "strings/ui.txt"      # required
//   target = "data/ui.bin"        # required
//   pad = "space"                 # "space" (default) or "zero": how a short text fills its slot
//   allow_grow = false            # default false: whether a slot past the end may grow the target
//
//   [[textures]]
//   mask = "data/*.bin"           # required: the data files whose textures are replaced
//
//   [[fonts]]
//   file = "data/fonts.res"       # required: a resource file whose font entries are refilled
//
//   [[targets]]                   # one per file the project changes
//   path = "data/ui.bin"          # required
//   size = 80896                  # required: the untranslated file's size in bytes
//   sha256 = "<64 hex digits>"    # required: the untranslated file's SHA-256
//   translated_sha256 = "<...>"   # optional: the file's SHA-256 once translated
//
// Paths and where they lead:
// - `application` is the application folder: relative to the folder that holds the project file,
//   or absolute. It is the one path that may lead anywhere.
// - `table` names a file inside the project folder (the file's own folder). `target`, `mask`,
//   `file` and `path` name files inside the application folder. The DDS files of a textures step
//   and the font data files of a fonts step lie inside the project folder, in the folders the
//   texture and font inserters name after the data or resource file, below the folder that
//   file has in the application folder ("data/level.bin": data/level/DXT3/00000400.dds).
// - Such a path must stay inside its folder (`inside_folder`). Both '/' and '\' separate folders.
//   Wildcards ('*', '?') appear only in the last component of a mask and nowhere else.
//
// Strings are UTF-8. Every key that is not listed here is a problem, so that a misspelt key is
// never ignored; so are a missing required key, a value of the wrong type and a bad path.
// `write_project` writes the layout above (`strict` only when true, [release] only when it holds a
// key; sections in the order shown, keys in the order shown, defaults written out), and reading
// what it writes gives the same `Project` back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/sha256.h"

namespace patchkit {

// How a text shorter than its slot fills the rest of it.
enum class Pad { space, zero };

struct StringsEntry {
  std::string table;   // inside the project folder
  std::string target;  // inside the application folder
  Pad pad = Pad::space;
  bool allow_grow = false;
  friend bool operator==(const StringsEntry&, const StringsEntry&) = default;
};

struct TexturesEntry {
  std::string mask;  // inside the application folder; wildcards in its last component only
  friend bool operator==(const TexturesEntry&, const TexturesEntry&) = default;
};

struct FontsEntry {
  std::string file;  // inside the application folder
  friend bool operator==(const FontsEntry&, const FontsEntry&) = default;
};

// A file of the application as the project found it, and as the project left it.
struct TargetRecord {
  std::string path;        // inside the application folder; no two records name the same path
  std::uint64_t size = 0;  // below 2^63: TOML integers are signed 64-bit
  kit::Sha256Digest sha256{};
  std::optional<kit::Sha256Digest> translated_sha256;
  friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

// What project pack writes in a patch's header; each unset one takes its default.
struct Release {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Project {
  std::string application;
  bool strict = false;
  Release release = {};
  std::vector<StringsEntry> strings = {};
  std::vector<TexturesEntry> textures = {};
  std::vector<FontsEntry> fonts = {};
  std::vector<TargetRecord> targets = {};
  friend bool operator==(const Project&, const Project&) = default;
};

// One thing wrong with a project file, at the place in the text where it starts: `line` and
// `column` count from 1 (a required key that is missing is placed at its table's header, line 1
// column 1 for the top level), 0 where no place can be named. Messages name the section entry
// ("[[strings]] #2: ") and the key; they are meant for people, not for matching.
struct ProjectProblem {
  int line = 0;
  int column = 0;
  std::string message;
  friend bool operator==(const ProjectProblem&, const ProjectProblem&) = default;
};

// Reads a project file's text into `out` (which starts empty), in order of the text. Returns
// every problem found, none when the file is good. A TOML syntax error is the one problem and
// leaves `out` empty; otherwise `out` holds every entry, including those with problems, as far
// as it could be read.
std::vector<ProjectProblem> parse_project(std::string_view text, Project& out);

// The project file's text for `project`.
std::string write_project(const Project& project);

// Whether `relative_path` names something inside the folder it is relative to: not empty, not
// absolute ('/' or '\' first), no drive letter or any other ':', no NUL, and no ".." that leads
// above the folder; '/' and '\' both separate components. A path that comes back to the folder
// itself ("", ".", "a/..") names nothing inside it.
bool inside_folder(std::string_view relative_path);

}  // namespace patchkit
