#include "common/engine/set_marker.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include "common/platform/platform.h"
#include "common/platform/sha256.h"
#include "common/util/file_bytes.h"

namespace kit {
namespace {

constexpr std::string_view kMagic = "KITSET2 ";
constexpr std::string_view kEarlierMagic = "KITSET1 ";
constexpr std::size_t kIdSize = 32;

bool is_id(std::string_view text) {
  if (text.size() != kIdSize) return false;
  for (const char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// Whether a marker's text is zeros alone: its size reached the disk but not its bytes.
bool all_zeros(std::string_view text) {
  return text.find_first_not_of('\0') == std::string_view::npos;
}

// A marker that was never whole counts as incomplete: zeros alone, or a prefix of the magic (a
// marker cut off in its first bytes). Anything else this short is not the kit's.
std::error_code unfinished_start(std::string_view text) {
  if (all_zeros(text) || kMagic.starts_with(text) || kEarlierMagic.starts_with(text)) return {};
  return make_error_code(Fault::not_a_journal);
}

}  // namespace

std::string marker_text(MarkerState state, const std::string& id,
                        const std::vector<MarkerTarget>& targets) {
  std::string text(kMagic);
  text += state == MarkerState::finishing ? "finishing\n" : "changing\n";
  text += "set " + id + "\n";
  for (const MarkerTarget& t : targets) {
    text += "target " + t.path + "\nundo " + t.undo_path + "\n";
  }
  return text + "end\n";
}

std::error_code read_marker(const std::string& path, SetMarker& marker) {
  marker = SetMarker{};
  std::error_code why;
  File file = File::open(path, FileAccess::read, why);
  if (!file) return why;
  const FileBytes bytes = read_whole_file(file);
  if (bytes.why) return bytes.why;
  if (!bytes.data && file.size() != 0) return std::make_error_code(std::errc::not_enough_memory);
  const std::string_view text = bytes.data ? bytes.text() : std::string_view();
  if (text.size() < kMagic.size() || all_zeros(text)) return unfinished_start(text);
  const bool earlier = text.starts_with(kEarlierMagic);
  if (!earlier && !text.starts_with(kMagic)) return make_error_code(Fault::not_a_journal);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  bool ended = false;  // the last line has its LF
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
    ended = start == text.size();
  }
  if (!ended || lines.back() != "end") return {};
  const std::string_view state = lines.front().substr(kMagic.size());
  if (state == "changing") {
    marker.state = MarkerState::changing;
  } else if (state == "finishing") {
    marker.state = MarkerState::finishing;
  } else {
    return make_error_code(Fault::damaged_journal);
  }
  std::size_t first = 1;  // the first target line
  if (!earlier) {
    if (lines.size() < 3 || !lines[1].starts_with("set ") || !is_id(lines[1].substr(4))) {
      return make_error_code(Fault::damaged_journal);
    }
    marker.id = std::string(lines[1].substr(4));
    first = 2;
  }
  // The lines between the set line and "end": pairs of target and undo lines.
  if ((lines.size() - first - 1) % 2 != 0) return make_error_code(Fault::damaged_journal);
  for (std::size_t i = first; i + 1 < lines.size(); i += 2) {
    if (!lines[i].starts_with("target ") || !lines[i + 1].starts_with("undo ")) {
      return make_error_code(Fault::damaged_journal);
    }
    marker.targets.push_back(
        {std::string(lines[i].substr(7)), std::string(lines[i + 1].substr(5))});
    if (marker.targets.back().path.empty()) return make_error_code(Fault::damaged_journal);
  }
  return {};
}

std::string new_set_id() {
  // The system's randomness where it has some, with the time and a count of this process's sets,
  // hashed: two sets of one project never share an identity.
  static std::atomic<std::uint64_t> made{0};
  std::array<std::uint64_t, 6> seed{};
  try {
    std::random_device random;
    for (std::size_t i = 0; i < 3; ++i) seed[i] = (std::uint64_t{random()} << 32) | random();
  } catch (const std::exception&) {  // the time and the count alone
  }
  seed[3] = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  seed[4] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed[5] = made.fetch_add(1) ^ reinterpret_cast<std::uintptr_t>(&made);
  Sha256 hash;
  hash.update({reinterpret_cast<const std::uint8_t*>(seed.data()), sizeof seed});
  Sha256Digest digest = hash.finish();
  if (hash.failed()) {
    for (std::size_t i = 0; i < digest.size(); ++i) {
      digest[i] = static_cast<std::uint8_t>(seed[i % seed.size()] >> (8 * (i / seed.size())));
    }
  }
  return to_hex(digest).substr(0, kIdSize);
}

}  // namespace kit
