/*
 * Creates the output file and writes each part right after the one before, reporting a failed
 * create or a short write in a message.
 */
#include "common/output_file.h"

namespace kit {

bool write_output_file(const std::string& path,
                       std::initializer_list<std::span<const std::uint8_t>> parts,
                       std::optional<FileIdentity>& identity) {
  File out = File::create(path);
  if (!out) {
    show_message(path + " - Cannot create!", "Error");
    return false;
  }
  std::uint64_t position = 0;
  bool complete = true;
  for (const auto part : parts) {
    // After one short write, the && skips writing every later part, though position still
    // advances.
    complete = complete && out.write_at(position, part.data(), part.size()) == part.size();
    position += part.size();
  }
  // Taken before close, while the handle is still open.
  identity = out.identity();
  out.close();
  if (!complete) show_message(path + " - Cannot write!", "Error");
  return complete;
}

}  // namespace kit
