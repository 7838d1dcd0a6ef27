/*
 * Shared steps of the texture and font subcommands: walking masks while noting any that match
 * nothing, opening and mapping a resource file with a message for each way it can fail, and
 * caching the lists of extracted files by folder. ExtractedLists::of reads each folder's list once
 * and hands out a reference to the cached copy, so untouched() and later changes to the list work
 * on the same object.
 */
#include "patchkit/commands/data_files.h"

#include <cstdint>
#include <system_error>

#include "common/engine/change_report.h"
#include "common/util/file_bytes.h"
#include "patchkit/project/front.h"

namespace patchkit {

bool visit_masks(std::string_view subcommand, const std::vector<std::string>& masks,
                 const std::function<texinsert::Visit(const kit::FoundFile&)>& visit) {
  // Cleared by on_no_match, which also reports the mask, so the result tells the caller whether
  // some mask matched nothing.
  bool every_mask_matched = true;
  texinsert::WalkOptions walk;
  walk.every_argument = true;
  walk.on_no_match = [&](const std::string& mask) {
    report_failure(subcommand, mask + " matches no file");
    every_mask_matched = false;
  };
  texinsert::for_each_data_file(masks, visit, walk);
  return every_mask_matched;
}

bool open_resource_file(std::string_view subcommand, const std::string& path, kit::TargetUse use,
                        kit::ViewMode mode, OpenedResourceFile& out) {
  std::error_code why;
  // A false return ends the open at once; a true return with `why` set still means the file did
  // not open.
  if (!open_target(subcommand, path, out.target, use, why)) return false;
  if (why) {
    fail(subcommand, kit::io_failure_text(path, why) + ": cannot open it, nothing done");
    return false;
  }
  const std::uint64_t size = out.file().size(why);
  if (why) {
    fail(subcommand, kit::io_failure_text(path, why));
    return false;
  }
  // Fewer than 4 bytes cannot hold the "daeh" signature, so such a file is refused before it is
  // mapped.
  if (size < 4) {
    fail(subcommand, not_resource_file(path));
    return false;
  }
  out.view = kit::FileView::map(out.file(), mode, why);
  if (!out.view) {
    fail(subcommand, kit::io_failure_text(path, why) + ": cannot map it, nothing done");
    return false;
  }
  return true;
}

std::string not_resource_file(const std::string& path) {
  return path + " is not a resource file (one starts with \"daeh\"): nothing done";
}

texinsert::ExtractedList& ExtractedLists::of(const std::string& folder) {
  auto found = lists_.find(folder);
  if (found == lists_.end()) {
    texinsert::ExtractedList list;
    const kit::File file =
        kit::File::open(folder + kit::kPathSeparator + std::string(texinsert::kExtractedListName),
                        kit::FileAccess::read);
    // A missing or unreadable list leaves `list` empty, and the empty list is still cached so that
    // folder is not read again.
    if (const kit::FileBytes held = file ? kit::read_whole_file(file) : kit::FileBytes{}) {
      list = texinsert::parse_extracted_list(
          {reinterpret_cast<const char*>(held.data.get()), held.size});
    }
    found = lists_.emplace(folder, std::move(list)).first;
  }
  return found->second;
}

bool ExtractedLists::untouched(const std::string& path) {
  const std::size_t cut = path.rfind(kit::kPathSeparator);
  // A path with no separator has no folder and so no list, and is never counted as untouched.
  if (cut == std::string::npos) return false;
  const texinsert::ExtractedList& list = of(path.substr(0, cut));
  const auto entry = list.find(path.substr(cut + 1));
  if (entry == list.end()) return false;
  const std::optional<kit::FileStamp> stamp = kit::file_stamp(path);
  if (!stamp || stamp->size != entry->second.size) return false;
  // A matching size and time counts as untouched without reading the file. Otherwise the whole
  // file is read and its CRC-32 compared, so a copied file with a new time but the same bytes
  // still counts as untouched.
  if (stamp->modified == entry->second.modified) return true;
  const kit::File file = kit::File::open(path, kit::FileAccess::read);
  const kit::FileBytes held = file ? kit::read_whole_file(file) : kit::FileBytes{};
  return held && held.size == entry->second.size &&
         texinsert::crc32_of({held.data.get(), held.size}) == entry->second.crc;
}

}  // namespace patchkit
