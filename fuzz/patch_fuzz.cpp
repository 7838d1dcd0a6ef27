// Any bytes as a patch for patchkit install: the reader checks it whole, and what it takes for
// sound must be: every path one inside the application folder, no two naming one file, every
// range inside its file and in order, and every range's new bytes there when asked for. Nothing
// may be read past what was given (AddressSanitizer), whatever sizes the patch declares.
//
// The input: a byte of flags, then the patch. Bit 0 clear: the patch's checksum is put at its end
// here, so that the fuzzer reaches what lies behind it; set: the bytes are taken as they are.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/platform/sha256.h"
#include "patchkit/project/patch_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    kit::Sha256 hash;
    hash.update(std::span<const std::uint8_t>(bytes));
    const kit::Sha256Digest digest = hash.finish();
    bytes.insert(bytes.end(), digest.begin(), digest.end());
  }
  const patchkit::PatchRead read = [&bytes](std::uint64_t position, std::span<std::uint8_t> into) {
    check(position <= bytes.size() && into.size() <= bytes.size() - position);
    if (!into.empty()) std::memcpy(into.data(), bytes.data() + position, into.size());
    return std::error_code{};
  };
  patchkit::Patch patch;
  if (!patchkit::read_patch(bytes.size(), read, patch).empty()) return 0;
  check(!patch.targets.empty());
  for (std::size_t i = 0; i < patch.targets.size(); ++i) {
    const patchkit::PatchTarget& t = patch.targets[i];
    check(patchkit::patch_path_ok(t.path));
    for (std::size_t j = 0; j < i; ++j) {
      check(!patchkit::same_patch_path(patch.targets[j].path, t.path));
    }
    std::uint64_t end = 0;
    for (const kit::ByteRange& r : t.ranges) {
      check(r.size > 0 && r.position >= end && r.end() <= t.size);
      end = r.end();
    }
    // The new bytes of the first ranges, a window at a time; bytes between ranges stay as they
    // came.
    const kit::PieceFiller fill = patchkit::patch_filler(t, read);
    for (std::size_t k = 0; k < std::min<std::size_t>(t.ranges.size(), 16); ++k) {
      const kit::ByteRange& r = t.ranges[k];
      const std::uint64_t from = r.position > 8 ? r.position - 8 : 0;
      std::vector<std::uint8_t> window(
          static_cast<std::size_t>(std::min<std::uint64_t>(r.end() + 8, t.size) - from), 0xA5);
      check(!fill(from, window));
      for (std::uint64_t p = from; p < r.position; ++p) check(window[p - from] == 0xA5);
    }
  }
  return 0;
}
