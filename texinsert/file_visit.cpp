#include "texinsert/file_visit.h"

namespace texinsert {
namespace {

// The entries one argument stands for.
std::vector<kit::FoundFile> entries_of(const std::string& argument) {
  std::vector<kit::FoundFile> found = kit::find_files(argument);
  if (!kit::kShellExpandsMasks) return found;
  const std::string native = kit::native_path(argument);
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
