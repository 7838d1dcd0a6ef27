// texinsert: copies DDS pixel data into the texture records found in every file the masks match.
#include <string>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "texinsert/texture_record.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kNotFound = 22;

void error_box(const char* text) {
  kit::show_message(text, "Error");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kSuccess;
  // Where the shell has usually expanded the mask into many names already, every argument is a
  // mask, handled in order; elsewhere the first argument is the mask and the rest are ignored.
  const int last_mask = kit::kShellExpandsMasks ? argc - 1 : 1;
  for (int i = 1; i <= last_mask; ++i) {
    const std::vector<kit::FoundFile> found = kit::find_files(argv[i]);
    if (found.empty()) {
      error_box("Not find file(s)!");
      return kNotFound;
    }
    for (const kit::FoundFile& entry : found) {
      if (entry.attributes == kit::kDirectoryAttribute) continue;
      kit::console_print("%s\n", entry.name.c_str());
      const std::string base = texinsert::base_name(entry.name);
      // Opened where the search found it; the texture folders stay relative to this folder.
      kit::File file = kit::File::open(entry.path, kit::FileAccess::read_write);
      if (!file) {
        error_box("Cannot Open File");
        return kNotFound;
      }
      std::error_code why;
      kit::FileView view = kit::FileView::map(file, kit::ViewMode::shared_write, why);
      if (!view) {
        error_box("Memory Luck!");
        continue;
      }
      for (const std::string& folder : texinsert::texture_folders(base)) kit::create_folder(folder);
      texinsert::scan_texture_records(view.data(), view.size(), base);
      view.close();
      file.close();
    }
  }
  return kSuccess;
}
