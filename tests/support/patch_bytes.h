// Patch files written by patchkit's own writer from a plain description, for the reader's tests
// and the fuzz harness's seeds. The writer takes any path and any ranges, so that patches a
// reader must refuse are made the same way as sound ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patchkit/project/patch_file.h"

namespace e2e {

struct PatchRange {
  std::uint64_t position;
  std::string bytes;
};
struct PatchTargetText {
  std::string path;
  std::uint64_t size;
  std::vector<PatchRange> ranges;
  kit::Sha256Digest before{1};
  kit::Sha256Digest after{2};
};

// The whole patch, digest included, each target with the SHA-256s it is given.
inline std::string write_test_patch(const std::vector<PatchTargetText>& targets,
                                    const std::string& notes = "") {
  std::string out;
  patchkit::PatchWriter writer([&out](std::string_view piece) {
    out += piece;
    return std::error_code{};
  });
  static_cast<void>(writer.start("Sample", "2", notes));
  for (const PatchTargetText& t : targets) {
    writer.begin_target(t.path, t.size, t.before);
    for (const PatchRange& r : t.ranges) {
      static_cast<void>(writer.add(
          r.position, {reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size()}));
    }
    static_cast<void>(writer.end_target(t.after));
  }
  static_cast<void>(writer.finish());
  return out;
}

}  // namespace e2e
