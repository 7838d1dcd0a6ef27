// What a translation project knows of the texture files it wrote: the SHA-256 of every DDS file
// and PNG picture as `project init` (or `project update`) wrote it, in .patchkit/textures.sha256
// below the project folder, one line per file as sha256sum writes them ("HEX  PATH", the path
// relative to the project folder, '/' between folders). `sha256sum -c .patchkit/textures.sha256`
// in the project folder names the files a translator changed. `project apply` takes, for each
// texture, the one of its two files that changed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/sha256.h"

namespace patchkit {

// The list's path below the project folder.
constexpr std::string_view kTextureSumsPath = ".patchkit/textures.sha256";

// By path relative to the project folder.
using TextureSums = std::map<std::string, kit::Sha256Digest>;

std::string format_texture_sums(const TextureSums& sums);
// Lines that do not read as "HEX  PATH" are passed over.
TextureSums parse_texture_sums(std::string_view text);

// Reads the list of the project in `folder`; an empty list, and no error, when it has none (a
// project made before pictures were written).
std::error_code read_texture_sums(const std::string& folder, TextureSums& sums);

// What became of a file the list names.
enum class FileEdit {
  unrecorded,  // the list does not name it
  same,        // as written
  changed,     // other bytes (or it cannot be read: reading it says why)
  removed,     // no longer there
};
FileEdit file_edit(const std::string& folder, const TextureSums& sums, const std::string& relative);

// What became of every file the list names, by its path: summed on threads of their own, for a
// run that looks at thousands of them (a file the list does not name is unrecorded).
class TextureEdits {
 public:
  TextureEdits() = default;
  TextureEdits(const std::string& folder, const TextureSums& sums);
  FileEdit of(const std::string& relative) const;

 private:
  std::map<std::string, FileEdit> edits_;
};

}  // namespace patchkit
