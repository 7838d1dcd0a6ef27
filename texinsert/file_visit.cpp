#include "texinsert/file_visit.h"

#include <algorithm>
#include <string_view>

namespace texinsert {
namespace {

// Whether `name` matches `pattern` as the Windows search matches names: '*' stands for any run
// of characters, dots included, '?' for any one character, and every other character for itself.
bool windows_wildcard_matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    // A run of stars is one star: the tries stay few however many a mask holds.
    const std::string_view rest =
        pattern.substr(std::min(pattern.find_first_not_of('*'), pattern.size()));
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (windows_wildcard_matches(rest, name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty() || (pattern.front() != '?' && pattern.front() != name.front())) return false;
  return windows_wildcard_matches(pattern.substr(1), name.substr(1));
}

// The Windows search of a mask whose name part matches "." or ".." ("*", "*.*", ".*") returns
// those two folders of the mask's folder, so a mask of "*" matches even in an empty folder: the
// walk passes over them and the run ends with 0. The POSIX search never returns them; where
// nothing else matches, they are supplied here, so that a script written for Windows sees the
// exit code it expects.
std::vector<kit::FoundFile> dot_folders(const std::string& native_mask) {
  const std::size_t cut = native_mask.rfind(kit::kPathSeparator);
  const std::string folder = cut == std::string::npos ? "" : native_mask.substr(0, cut + 1);
  const std::string_view pattern = std::string_view(native_mask).substr(folder.size());
  std::vector<kit::FoundFile> found;
  const kit::PathKind kind = kit::path_kind(folder.empty() ? "." : folder);
  if (kind != kit::PathKind::folder && kind != kit::PathKind::link) return found;
  for (const char* name : {".", ".."}) {
    if (windows_wildcard_matches(pattern, name)) {
      found.push_back({name, folder + name, kit::kDirectoryAttribute});
    }
  }
  return found;
}

// The entries one argument stands for.
std::vector<kit::FoundFile> entries_of(const std::string& argument) {
  std::vector<kit::FoundFile> found = kit::find_files(argument);
  if (!kit::kShellExpandsMasks) return found;
  const std::string native = kit::native_path(argument);
  if (found.empty()) return dot_folders(native);
  if (kit::path_kind(native) == kit::PathKind::missing) return found;
  // An existing name is that entry alone, even when it holds pattern characters.
  const std::string name = native.substr(native.rfind(kit::kPathSeparator) + 1);
  std::erase_if(found, [&](const kit::FoundFile& entry) { return entry.name != name; });
  return found;
}

}  // namespace

void error_box(const std::string& text) {
  kit::show_message(text, "Error");
}

int for_each_data_file(const std::vector<std::string>& arguments,
                       const std::function<Visit(const kit::FoundFile&)>& visit) {
  return for_each_data_file(arguments, visit, WalkOptions{});
}

int for_each_data_file(const std::vector<std::string>& arguments,
                       const std::function<Visit(const kit::FoundFile&)>& visit,
                       const WalkOptions& options) {
  const std::size_t masks = options.every_argument ? arguments.size() : 1;
  for (std::size_t i = 0; i < masks && i < arguments.size(); ++i) {
    const std::vector<kit::FoundFile> found = entries_of(arguments[i]);
    if (found.empty()) {
      if (options.on_no_match) {
        options.on_no_match(arguments[i]);
      } else {
        error_box("Not find file(s)!");
      }
      return kNotFound;
    }
    for (const kit::FoundFile& entry : found) {
      if (entry.attributes == kit::kDirectoryAttribute) continue;
      kit::console_print("%s\n", entry.name.c_str());
      if (visit(entry) == Visit::stop) return kNotFound;
    }
  }
  return kSuccess;
}

std::vector<std::string> arguments_of(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::error_code changed_under(const kit::File& file, const kit::FileView& view) {
  return kit::view_fault(file, view);
}

kit::FileView read_ahead_view(const kit::File& file, const kit::FileView& image) {
  std::error_code why;
  kit::FileView ahead = kit::FileView::map(file, kit::ViewMode::read_only, why);
  // A file that changed size between the two maps: the scan reads the image alone (and the
  // check after it names the change).
  if (ahead && ahead.size() != image.size()) ahead.close();
  return ahead;
}

std::error_code changed_under(const kit::File& file, const kit::FileView& image,
                              const kit::FileView& ahead) {
  if (auto fault = kit::view_fault(file, image)) return fault;
  return ahead ? kit::view_fault(file, ahead) : std::error_code{};
}

}  // namespace texinsert
