/*
 * Keeps and checks SHA-256 sums of texture files in the project folder, as a text list of lines
 * holding 64 hex digits, two spaces and a relative path. The list is formatted, parsed and read
 * from kTextureSumsPath, and each recorded file is then found to be the same, changed, removed or
 * unrecorded by hashing it again. TextureEdits hashes every recorded file once, across threads,
 * when it is built, and afterwards answers lookups from its map.
 */
#include "patchkit/project/project_pictures.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/run_ahead.h"
#include "patchkit/project/project_paths.h"

namespace patchkit {

std::string format_texture_sums(const TextureSums& sums) {
  std::string text;
  // The sums are written in the map's own order, one "HEX  path" line each.
  for (const auto& [path, digest] : sums) text += kit::to_hex(digest) + "  " + path + "\n";
  return text;
}

TextureSums parse_texture_sums(std::string_view text) {
  TextureSums sums;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    kit::Sha256Digest digest{};
    // 67 is the 64 hex digits, the two spaces and at least one character of path. Shorter or
    // malformed lines are skipped quietly, and a repeated path keeps the last digest.
    if (line.size() < 67 || line.substr(64, 2) != "  " ||
        !kit::from_hex(line.substr(0, 64), digest)) {
      continue;
    }
    sums[std::string(line.substr(66))] = digest;
  }
  return sums;
}

std::error_code read_texture_sums(const std::string& folder, TextureSums& sums) {
  sums.clear();
  const std::string path = join_path(folder, kTextureSumsPath);
  // A missing list is no error, and the sums stay empty.
  if (kit::path_kind(path) == kit::PathKind::missing) return {};
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  const kit::FileBytes bytes = kit::read_whole_file(file);
  if (bytes.why) return bytes.why;
  // A read that failed without an error leaves the sums empty.
  if (bytes) sums = parse_texture_sums(bytes.text());
  return {};
}

namespace {

// What became of the file at `relative` that the list records as `recorded`.
FileEdit edit_of(const std::string& folder, const std::string& relative,
                 const kit::Sha256Digest& recorded) {
  const std::string path = join_path(folder, relative);
  if (kit::path_kind(path) == kit::PathKind::missing) return FileEdit::removed;
  const kit::File file = kit::File::open(path, kit::FileAccess::read);
  kit::Sha256Digest digest{};
  // A file that cannot be opened or hashed counts as changed.
  if (!file || kit::sha256_file(file, digest)) return FileEdit::changed;
  return digest == recorded ? FileEdit::same : FileEdit::changed;
}

// A turn of TextureEdits' threads: past the last file, done.
struct EditTurn {
  bool done = false;
  bool empty() const { return done; }
};

}  // namespace

FileEdit file_edit(const std::string& folder, const TextureSums& sums,
                   const std::string& relative) {
  const auto recorded = sums.find(relative);
  if (recorded == sums.end()) return FileEdit::unrecorded;
  return edit_of(folder, relative, recorded->second);
}

TextureEdits::TextureEdits(const std::string& folder, const TextureSums& sums) {
  std::vector<TextureSums::const_iterator> files;
  for (auto it = sums.begin(); it != sums.end(); ++it) files.push_back(it);
  // Every file starts as changed, so one whose turn never ran, such as a turn that ran out of
  // memory, stays changed.
  std::vector<FileEdit> edits(files.size(), FileEdit::changed);
  const auto look = [&](std::size_t k, EditTurn& turn) {
    turn.done = k >= files.size();
    if (!turn.done) edits[k] = edit_of(folder, files[k]->first, files[k]->second);
    return std::error_code{};
  };
  // A turn that ran out of memory leaves its files changed: reading them says why.
  static_cast<void>(kit::share_out<EditTurn>(
      look,
      std::min<std::size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()))));
  // The results go into the map only after all threads are done, so the lambda writes only its own
  // slot of `edits`.
  for (std::size_t k = 0; k < files.size(); ++k) edits_.emplace(files[k]->first, edits[k]);
}

FileEdit TextureEdits::of(const std::string& relative) const {
  const auto found = edits_.find(relative);
  // A path the list never recorded is unrecorded, just as file_edit reports it.
  return found == edits_.end() ? FileEdit::unrecorded : found->second;
}

}  // namespace patchkit
