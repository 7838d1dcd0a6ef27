/*
 * Reads and writes a project file in TOML. parse_project has toml++ parse the text, then a Reader
 * walks the root table and its sections, fills a Project and collects problems (line, column,
 * message) as it goes instead of stopping at the first one; only a TOML syntax error ends the
 * reading early. Every path is checked by inside_folder so that it names a file under its base
 * folder, with wildcards only in the last component of a mask. Target paths are compared in a
 * normal form to find one recorded twice. write_project gives the project back as text, with
 * strings quoted as TOML basic strings.
 */
#include "patchkit/project/project_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <tuple>

#include <toml++/toml.h>

namespace patchkit {
namespace {

// Where a path leads from.
enum class Base { project, application };

const char* folder_name(Base base) {
  return base == Base::project ? "the project folder" : "the application folder";
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The unsigned copy is needed for the range test below: where char is signed, bytes from 0x80
    // up would be negative and count as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          // The buffer holds the six characters and the terminator: nothing is cut short.
          static_cast<void>(std::snprintf(escape, sizeof escape, "\\u%04X", byte));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A value as a message shows it.
std::string shown(std::string_view text) {
  // Unlike quoted, nothing is escaped here: the result goes into messages only, never into a file.
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The components of a path, '/' and '\' both separating them, empty ones left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs up to i == size so that the last component, with no separator after it, is
  // pushed too; start jumps past each separator, so "a//b/" gives "a" and "b".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Names Windows gives to devices in every folder, whatever the extension: "data/con.txt" would
// open the console.
bool device_name(std::string_view component) {
  // With no dot, find gives npos and the whole component is the stem; only ASCII letters are
  // upper-cased, so "com1.txt" gives "COM1" (a device), while "COM0" and "COM10" are not.
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// The path with "." and resolved ".." components gone and '/' between the rest, for comparing
// two paths that name the same file differently.
std::string normal_form(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    // A ".." with nothing before it to cancel is kept: "./a\\b/../c" gives "a/c", and "../a" stays
    // "../a".
    if (part == ".." && !kept.empty()) {
      kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  std::string out;
  for (std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

class Reader {
 public:
  std::vector<ProjectProblem> problems;

  void problem(const toml::source_region& where, std::string message) {
    problems.push_back({static_cast<int>(where.begin.line), static_cast<int>(where.begin.column),
                        std::move(message)});
  }

  // Reports every key of `table` that is not in `known`.
  void check_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                  const std::string& where) {
    for (auto&& [key, value] : table) {
      if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
      problem(key.source(), where + "unknown key " + shown(key.str()));
    }
  }

  // The string under `key`; nothing when it is missing (a problem when `required`) or is no
  // string (always a problem).
  std::optional<std::string> string(const toml::table& table, std::string_view key,
                                    const std::string& where, bool required) {
    // A missing key has no position of its own, so the problem points at the table that lacks it.
    const toml::node* node = table.get(key);
    if (node == nullptr) {
      if (required) problem(table.source(), where + std::string(key) + " is missing");
      return std::nullopt;
    }
    const auto* value = node->as_string();
    if (value == nullptr) {
      problem(node->source(), where + std::string(key) + " must be a string");
      return std::nullopt;
    }
    // A string holding NUL is refused under any key: the caller gets nothing, as for a value of
    // the wrong type.
    if (value->get().find('\0') != std::string::npos) {
      problem(node->source(), where + std::string(key) + " holds a NUL character");
      return std::nullopt;
    }
    return value->get();
  }

  // A path under `key` that must name a file inside `base`. `mask` lets its last component
  // hold wildcards.
  std::string path(const toml::table& table, std::string_view key, const std::string& where,
                   Base base, bool mask = false) {
    // The path is required, so a missing key is reported here once. The checks below only report:
    // the text is returned even when found wrong, and an empty result means the key was missing or
    // no string.
    const std::optional<std::string> text = string(table, key, where, true);
    if (!text) return {};
    const toml::source_region& at = table.get(key)->source();
    const std::string name = where + std::string(key);
    // At most one of these problems is reported per path, in this order: empty, outside the
    // folder, ending in a separator, wildcards.
    if (text->empty()) {
      problem(at, name + " is empty");
    } else if (!inside_folder(*text)) {
      problem(at, name + " " + shown(*text) + " is not inside " + folder_name(base));
    } else if (is_separator(text->back())) {
      problem(at, name + " " + shown(*text) + " names a folder, not a file");
    } else {
      const std::vector<std::string_view> parts = components(*text);
      const std::size_t wild_from = mask ? parts.size() - 1 : parts.size();
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i < wild_from && parts[i].find_first_of("*?") != std::string_view::npos) {
          problem(at, name + " " + shown(*text) +
                          (mask ? " has wildcards outside its file name" : " has wildcards"));
          break;
        }
      }
    }
    return *text;
  }

  // The digest under `key`, written as 64 hex digits.
  std::optional<kit::Sha256Digest> digest(const toml::table& table, std::string_view key,
                                          const std::string& where, bool required) {
    const std::optional<std::string> text = string(table, key, where, required);
    if (!text) return std::nullopt;
    kit::Sha256Digest value{};
    if (!kit::from_hex(*text, value)) {
      problem(table.get(key)->source(), where + std::string(key) + " must be 64 hex digits");
      return std::nullopt;
    }
    return value;
  }

  // The entries of the array of tables under `key`, each handed to `read` with its table and
  // the name problems give it ("[[strings]] #2: ").
  template <typename Read>
  void sections(const toml::table& root, std::string_view key, Read read) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return;
    const toml::array* array = node->as_array();
    // An empty array is accepted and gives no entries; a non-empty one must hold tables only,
    // which is what lets as_table below be taken without a null check.
    if (array == nullptr || (!array->empty() && !array->is_array_of_tables())) {
      problem(node->source(),
              std::string(key) + " must be written as [[" + std::string(key) + "]] tables");
      return;
    }
    // Tables are numbered from 1 in messages, as "[[strings]] #2: ".
    int index = 0;
    for (const toml::node& element : *array) {
      ++index;
      read(*element.as_table(), "[[" + std::string(key) + "]] #" + std::to_string(index) + ": ");
    }
  }
};

// A [[strings]] table.
StringsEntry read_strings_entry(Reader& reader, const toml::table& table,
                                const std::string& where) {
  StringsEntry entry;
  entry.table = reader.path(table, "table", where, Base::project);
  entry.target = reader.path(table, "target", where, Base::application);
  // pad is optional; an unknown value is reported and leaves entry.pad as it was.
  if (std::optional<std::string> pad = reader.string(table, "pad", where, false)) {
    if (*pad == "space") {
      entry.pad = Pad::space;
    } else if (*pad == "zero") {
      entry.pad = Pad::zero;
    } else {
      reader.problem(table.get("pad")->source(), where + "pad must be \"space\" or \"zero\"");
    }
  }
  if (const toml::node* grow = table.get("allow_grow")) {
    if (const auto* value = grow->as_boolean()) {
      entry.allow_grow = value->get();
    } else {
      reader.problem(grow->source(), where + "allow_grow must be true or false");
    }
  }
  // Keys are checked after reading, so a misspelled key gives "unknown key" as well as "is
  // missing" for the key it was meant to be.
  reader.check_keys(table, {"table", "target", "pad", "allow_grow"}, where);
  return entry;
}

// A [[targets]] table; `recorded` holds the normal form of each path recorded before, with its
// number, and gets this one's.
TargetRecord read_target(Reader& reader, const toml::table& table, const std::string& where,
                         std::vector<std::pair<std::string, int>>& recorded) {
  // Every [[targets]] table adds one element to recorded, so its size + 1 is this table's number
  // from 1, whether or not earlier paths could be read.
  const int number = static_cast<int>(recorded.size()) + 1;
  TargetRecord record;
  record.path = reader.path(table, "path", where, Base::application);
  if (!record.path.empty()) {
    const std::string normal = normal_form(record.path);
    const auto same = std::find_if(recorded.begin(), recorded.end(),
                                   [&](const auto& seen) { return seen.first == normal; });
    if (same != recorded.end()) {
      reader.problem(table.get("path")->source(), where + "path " + shown(record.path) +
                                                      " is already recorded by [[targets]] #" +
                                                      std::to_string(same->second));
    }
  }
  // An element is added even for a table without a usable path, so that the numbers in later
  // messages stay those of the tables.
  recorded.emplace_back(record.path.empty() ? std::string() : normal_form(record.path), number);
  if (const toml::node* size = table.get("size")) {
    const auto* value = size->as_integer();
    // A negative size is refused with the same message as a value that is no integer.
    if (value != nullptr && value->get() >= 0) {
      record.size = static_cast<std::uint64_t>(value->get());
    } else {
      reader.problem(size->source(), where + "size must be a whole number of bytes");
    }
  } else {
    reader.problem(table.source(), where + "size is missing");
  }
  if (auto digest = reader.digest(table, "sha256", where, true)) record.sha256 = *digest;
  // translated_sha256 is optional: it stays empty when missing, and also when it is reported as
  // wrong.
  record.translated_sha256 = reader.digest(table, "translated_sha256", where, false);
  reader.check_keys(table, {"path", "size", "sha256", "translated_sha256"}, where);
  return record;
}

}  // namespace

bool inside_folder(std::string_view relative_path) {
  // A path starting with a separator is rooted and refused; ':' refuses drive letters such as "C:"
  // and also names with a colon anywhere, and a NUL byte is refused too.
  if (relative_path.empty() || is_separator(relative_path.front())) return false;
  if (relative_path.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) {
    return false;
  }
  int depth = 0;
  for (std::string_view part : components(relative_path)) {
    if (part == ".") continue;
    if (part == "..") {
      // depth counts the components below the base; a ".." that climbs above it fails at once,
      // even if later components would come back: "a/../../a/b" fails at its second "..".
      if (--depth < 0) return false;
      continue;
    }
    // Windows drops trailing dots and spaces from a name (". ." and "..." could come to mean
    // ".."), and opens a device for a device name.
    if (part.back() == '.' || part.back() == ' ' || device_name(part)) return false;
    ++depth;
  }
  // A path such as "." or "a/.." names the base folder itself, not a file inside it, and is
  // refused.
  return depth > 0;
}

std::vector<ProjectProblem> parse_project(std::string_view text, Project& out) {
  // The project is reset first, so every field not found in the text keeps its default.
  out = Project{};
  Reader reader;
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    // A syntax error gives one problem, at its position, and nothing of the project is read.
    reader.problem(parsed.error().source(), std::string(parsed.error().description()));
    return reader.problems;
  }
  const toml::table& root = parsed.table();

  if (std::optional<std::string> application = reader.string(root, "application", "", true)) {
    if (application->empty()) {
      // An empty application is reported, but still stored in the project.
      reader.problem(root.get("application")->source(), "application is empty");
    }
    out.application = *application;
  }
  if (const toml::node* strict = root.get("strict")) {
    if (const auto* value = strict->as_boolean()) {
      out.strict = value->get();
    } else {
      reader.problem(strict->source(), "strict must be true or false");
    }
  }
  // The section names are listed as known here because they are read below, not by this check.
  reader.check_keys(
      root, {"application", "strict", "release", "strings", "textures", "fonts", "targets"}, "");

  if (const toml::node* node = root.get("release")) {
    const std::string where = "[release]: ";
    if (const toml::table* release = node->as_table()) {
      out.release.name = reader.string(*release, "name", where, false);
      out.release.version = reader.string(*release, "version", where, false);
      out.release.notes = reader.string(*release, "notes", where, false);
      // Only name and version are reported when empty; an empty notes string is allowed. The pairs
      // hold pointers to the optionals just read.
      for (const auto& [key, value] :
           {std::pair{"name", &out.release.name}, std::pair{"version", &out.release.version}}) {
        if (*value && (*value)->empty()) {
          reader.problem(release->get(key)->source(), where + key + " is empty");
        }
      }
      reader.check_keys(*release, {"name", "version", "notes"}, where);
    } else {
      reader.problem(node->source(), "release must be written as a [release] table");
    }
  }

  reader.sections(root, "strings", [&](const toml::table& table, const std::string& where) {
    out.strings.push_back(read_strings_entry(reader, table, where));
  });

  reader.sections(root, "textures", [&](const toml::table& table, const std::string& where) {
    out.textures.push_back({reader.path(table, "mask", where, Base::application, true)});
    reader.check_keys(table, {"mask"}, where);
  });

  reader.sections(root, "fonts", [&](const toml::table& table, const std::string& where) {
    out.fonts.push_back({reader.path(table, "file", where, Base::application)});
    reader.check_keys(table, {"file"}, where);
  });

  // Shared by every call of the lambda below, so each target is compared with all those read
  // before it.
  std::vector<std::pair<std::string, int>> recorded;  // normal form of each path, its number
  reader.sections(root, "targets", [&](const toml::table& table, const std::string& where) {
    out.targets.push_back(read_target(reader, table, where, recorded));
  });

  // Problems are found table by table, but a missing key points at its table, so they are sorted
  // by position; the stable sort keeps problems at the same position in the order found.
  std::stable_sort(reader.problems.begin(), reader.problems.end(),
                   [](const ProjectProblem& a, const ProjectProblem& b) {
                     return std::tie(a.line, a.column) < std::tie(b.line, b.column);
                   });
  return reader.problems;
}

std::string write_project(const Project& project) {
  // strict is written only when true, since false is what a missing key reads as; pad and
  // allow_grow are always written.
  std::string text = "# patchkit project\napplication = " + quoted(project.application) + "\n";
  if (project.strict) text += "strict = true\n";
  const Release& release = project.release;
  if (release.name || release.version || release.notes) {
    text += "\n[release]\n";
    if (release.name) text += "name = " + quoted(*release.name) + "\n";
    if (release.version) text += "version = " + quoted(*release.version) + "\n";
    if (release.notes) text += "notes = " + quoted(*release.notes) + "\n";
  }
  for (const StringsEntry& entry : project.strings) {
    // pad is written as "space" for any value but Pad::zero.
    text += "\n[[strings]]\ntable = " + quoted(entry.table) + "\ntarget = " + quoted(entry.target) +
            "\npad = " + (entry.pad == Pad::zero ? "\"zero\"" : "\"space\"") +
            "\nallow_grow = " + (entry.allow_grow ? "true" : "false") + "\n";
  }
  for (const TexturesEntry& entry : project.textures) {
    text += "\n[[textures]]\nmask = " + quoted(entry.mask) + "\n";
  }
  for (const FontsEntry& entry : project.fonts) {
    text += "\n[[fonts]]\nfile = " + quoted(entry.file) + "\n";
  }
  for (const TargetRecord& record : project.targets) {
    // The digests are hex digits, which need no escaping, so they go between quotes without
    // quoted.
    text += "\n[[targets]]\npath = " + quoted(record.path) +
            "\nsize = " + std::to_string(record.size) + "\nsha256 = \"" +
            kit::to_hex(record.sha256) + "\"\n";
    if (record.translated_sha256) {
      text += "translated_sha256 = \"" + kit::to_hex(*record.translated_sha256) + "\"\n";
    }
  }
  return text;
}

}  // namespace patchkit
