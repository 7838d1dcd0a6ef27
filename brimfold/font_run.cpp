/*
 * Builds a pass's verdict on each entry from the checks of resource_index: examine_entry tries the
 * font fields, the block, the name and the path rules in turn, and for a usable font builds its
 * folders and font data path. The other functions make the messages, decide whether a font data
 * file fits a block, and clear and size the part of the block that the file's bytes fill.
 * examine_entry reads only the image, so a pass can run over memory alone.
 */
#include "brimfold/font_run.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "brimfold/font_paths.h"
#include "common/platform/platform.h"
#include "common/util/le.h"

namespace brimfold {

std::string header_message(HeaderCheck check, std::string_view file_path) {
  std::string text(file_path);
  switch (check) {
    case HeaderCheck::not_resource_file:
      return text + " - Not a resource file!";
    case HeaderCheck::header_out_of_file:
      return text + " - Header out of file!";
    case HeaderCheck::index_out_of_file:
      return text + " - Index out of file!";
    case HeaderCheck::resource_file:
      break;
  }
  return {};
}

int fail(const std::string& text, int exit_code) {
  kit::show_message(text, "Error");
  return exit_code;
}

std::string entry_label(const ResourceFile& file, std::uint32_t j) {
  // A name longer than 64 bytes is cut: a 70-byte name shows its first 64 bytes and then ...
  // before the closing quote, and a name that cannot be read leaves just `entry 3`.
  constexpr std::size_t kShownName = 64;
  std::string text = "entry " + std::to_string(j);
  if (const auto name = entry_name(file, entry(file, j))) {
    text += " \"";
    text += name->substr(0, kShownName);
    text += name->size() > kShownName ? "...\"" : "\"";
  }
  return text;
}

std::string entry_message(const ResourceFile& file, std::uint32_t j, std::string_view what) {
  std::string text = entry_label(file, j);
  // The label always begins with "entry", so raising its first byte gives the "Entry" form of the
  // messages.
  text[0] = 'E';
  text += " - ";
  text += what;
  return text;
}

EntryExamination examine_entry(const ResourceFile& file, std::uint32_t j, std::string_view base,
                               const std::string& path_buffer) {
  EntryExamination font;
  // Every refusal fills verdict, message, caption and plain, then moves the result out; `font` is
  // not read again after a refuse call.
  const auto refuse = [&](std::string message, std::string caption, std::string_view reason) {
    font.verdict = EntryExamination::Verdict::refused;
    font.message = std::move(message);
    font.caption = std::move(caption);
    font.plain = entry_label(file, j) + ": " + std::string(reason);
    return std::move(font);
  };
  const auto refuse_entry = [&](std::string_view what, std::string_view reason) {
    return refuse(entry_message(file, j, what), "Error", reason);
  };

  const ResourceEntry& resource_entry = entry(file, j);
  if (!is_font(resource_entry)) return font;
  // The first failing check decides the message; the two font-content failures are captioned with
  // the previous path built rather than "Error".
  switch (check_font(file, resource_entry)) {
    case FontCheck::fields_out_of_file:
      return refuse_entry("Font out of file!", "its font fields lie outside the file");
    case FontCheck::reference_error:
      return refuse("Font error!!!", path_buffer,
                    "its four font references do not all hold the font code \"tnof\"");
    case FontCheck::count_error:
      return refuse("Font 0xE0 error!!!", path_buffer,
                    "its character count is not 224, 663 or 1186");
    case FontCheck::passed:
      break;
  }
  const auto block = character_block(file, j);
  if (!block)
    return refuse_entry("Block out of file!", "its character block lies outside the file");
  const auto name = entry_name(file, resource_entry);
  if (!name) return refuse_entry("Name out of file!", "its name lies outside the file");
  switch (check_name(base, *name)) {
    case NameCheck::outside_folder:
      return refuse_entry("Name out of folder!", "its name leads outside the base folder");
    case NameCheck::too_long:
      return refuse_entry("Name too long!", "its name is too long for a path");
    case NameCheck::usable:
      break;
  }

  font.verdict = EntryExamination::Verdict::usable;
  font.block = *block;
  // Each separator at position p adds the base, '\' and the name's first p bytes: base "ui" and
  // name "fonts\big" give the folder "ui\fonts", then "ui" itself, and a font data path of
  // "ui\fonts\big." followed by the four extension bytes.
  for (std::size_t p = 0; p < name->size(); ++p) {
    if ((*name)[p] == '\\' || (*name)[p] == '/') {
      font.folders.push_back(kit::native_path(folder_path(base, *name, p)));
    }
  }
  font.folders.push_back(kit::native_path(std::string(base)));
  font.font_data_path =
      kit::native_path(font_data_path(base, *name, entry_extension(resource_entry)));
  return font;
}

std::error_code file_changed(const kit::File& file, const kit::FileView& view) {
  return kit::view_fault(file, view);
}

bool font_data_fits(std::uint64_t size, const CharacterBlock& block) {
  // Widened to 64 bits so block.size + 4 cannot wrap; a 1000-byte block takes files of up to 1004
  // bytes.
  return size <= std::uint64_t{block.size} + 4;
}

std::span<std::uint8_t> clear_block(const ResourceFile& file, const CharacterBlock& block,
                                    std::uint64_t size) {
  const std::span<std::uint8_t> bytes = block_bytes(file, block);
  // The whole block is zeroed first, so a short file leaves a zero tail: a 1000-byte block and a
  // 600-byte file give a 596-byte span to fill, and the last 404 bytes stay zero.
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes.first(size > 4 ? std::min<std::uint64_t>(size - 4, bytes.size()) : 0);
}

std::array<std::uint8_t, 4> font_data_header(const CharacterBlock& block) {
  std::array<std::uint8_t, 4> header;
  kit::ul32 size = block.size;
  static_assert(sizeof size == header.size());
  std::memcpy(header.data(), &size, header.size());
  return header;
}

}  // namespace brimfold
