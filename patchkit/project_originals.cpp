#include "patchkit/project_originals.h"

#include <algorithm>
#include <cstring>

#include "common/file_bytes.h"
#include "common/output_file.h"
#include "common/platform.h"
#include "patchkit/project_paths.h"

namespace patchkit {
namespace {

constexpr std::string_view kMagic = "KITORIG1";

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool get_u64(std::string_view& in, std::uint64_t& value) {
  if (in.size() < 8) return false;
  value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(8);
  return true;
}

}  // namespace

void Originals::index() {
  starts.resize(ranges.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    starts[i] = at;
    at += ranges[i].size;
  }
}

void Originals::overlay(std::uint64_t position, std::span<std::uint8_t> into) const {
  const std::uint64_t end = position + into.size();
  // The first range that ends after `position`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), position,
                             [](std::uint64_t p, const kit::ByteRange& r) { return p < r.end(); });
  for (; it != ranges.end() && it->position < end; ++it) {
    const std::uint64_t from = std::max(position, it->position);
    const std::uint64_t to = std::min(end, it->end());
    const std::uint64_t at = starts[static_cast<std::size_t>(it - ranges.begin())];
    std::uint8_t* const to_bytes = into.data() + (from - position);
    const std::uint8_t* const from_bytes = bytes.data() + at + (from - it->position);
    // Compared first: a private image of a file then gets no copy of a page that keeps its bytes.
    if (std::memcmp(to_bytes, from_bytes, static_cast<std::size_t>(to - from)) != 0) {
      std::memcpy(to_bytes, from_bytes, static_cast<std::size_t>(to - from));
    }
  }
}

kit::PieceFiller Originals::filler() const {
  return [this](std::uint64_t position, std::span<std::uint8_t> into) {
    overlay(position, into);
    return std::error_code{};
  };
}

std::string encode_originals(const Originals& originals) {
  std::string out(kMagic);
  put_u64(out, originals.size);
  out.append(reinterpret_cast<const char*>(originals.sha256.data()), originals.sha256.size());
  put_u64(out, originals.ranges.size());
  for (const kit::ByteRange& r : originals.ranges) {
    put_u64(out, r.position);
    put_u64(out, r.size);
  }
  out.append(reinterpret_cast<const char*>(originals.bytes.data()), originals.bytes.size());
  kit::Sha256 hash;
  hash.update(out);
  const kit::Sha256Digest digest = hash.finish();
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

bool decode_originals(std::string_view bytes, Originals& out) {
  out = Originals{};
  if (bytes.size() < kMagic.size() + 8 + 32 + 8 + 32 || !bytes.starts_with(kMagic)) return false;
  {
    kit::Sha256 hash;
    hash.update(bytes.substr(0, bytes.size() - 32));
    const kit::Sha256Digest digest = hash.finish();
    if (std::memcmp(digest.data(), bytes.data() + bytes.size() - 32, 32) != 0) return false;
  }
  std::string_view in = bytes.substr(kMagic.size(), bytes.size() - kMagic.size() - 32);
  std::uint64_t count = 0;
  if (!get_u64(in, out.size) || in.size() < 32) return false;
  std::memcpy(out.sha256.data(), in.data(), 32);
  in.remove_prefix(32);
  if (!get_u64(in, count) || count > in.size() / 16) return false;
  std::uint64_t total = 0, end = 0;
  out.ranges.resize(static_cast<std::size_t>(count));
  for (kit::ByteRange& r : out.ranges) {
    if (!get_u64(in, r.position) || !get_u64(in, r.size)) return false;
    // Sorted, apart, not empty and inside the file.
    if (r.size == 0 || r.position < end || r.size > out.size || r.position > out.size - r.size) {
      return false;
    }
    end = r.end();
    total += r.size;
  }
  if (total != in.size()) return false;
  out.bytes.assign(in.begin(), in.end());
  out.index();
  return true;
}

Originals with_ranges(const Originals& originals, std::vector<kit::ByteRange> more,
                      std::span<const std::uint8_t> image) {
  Originals out;
  out.size = originals.size;
  out.sha256 = originals.sha256;
  for (kit::ByteRange& r : more) {
    if (r.position >= out.size) {
      r.size = 0;
    } else {
      r.size = std::min(r.size, out.size - r.position);
    }
  }
  more.insert(more.end(), originals.ranges.begin(), originals.ranges.end());
  out.ranges = kit::normalise_ranges(std::move(more));
  out.index();
  std::uint64_t total = 0;
  for (const kit::ByteRange& r : out.ranges) total += r.size;
  out.bytes.resize(static_cast<std::size_t>(total));
  std::uint64_t at = 0;
  for (const kit::ByteRange& r : out.ranges) {
    if (r.end() <= image.size()) {
      std::memcpy(out.bytes.data() + at, image.data() + r.position,
                  static_cast<std::size_t>(r.size));
    }
    at += r.size;
  }
  // What the store had stays as it was: the image is the original there too, but the store is
  // the authority.
  at = 0;
  for (const kit::ByteRange& r : out.ranges) {
    originals.overlay(r.position, {out.bytes.data() + at, static_cast<std::size_t>(r.size)});
    at += r.size;
  }
  return out;
}

namespace {

// Adds the runs where the `n` bytes `now` and `next` at `at` differ to `out` (a run that goes on
// from its last range lengthens it), and their size to `differing`.
void add_differing(const std::uint8_t* now, const std::uint8_t* next, std::size_t n,
                   std::uint64_t at, std::vector<kit::ByteRange>& out, std::uint64_t& differing) {
  for (std::size_t i = 0; i < n;) {
    if (now[i] == next[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && now[j] != next[j]) ++j;
    if (!out.empty() && out.back().end() == at + i) {
      out.back().size += j - i;
    } else {
      out.push_back({at + i, j - i});
    }
    differing += j - i;
    i = j;
  }
}

}  // namespace

std::error_code differing_ranges(const kit::File& file, std::uint64_t file_size,
                                 const std::vector<kit::ByteRange>& ranges,
                                 const kit::PieceFiller& fill, std::vector<kit::ByteRange>& out,
                                 std::uint64_t& differing) {
  const auto piece = static_cast<std::size_t>(kit::kPieceSize);
  std::vector<std::uint8_t> now(piece), next(piece);
  for (const kit::ByteRange& r : kit::normalise_ranges(ranges)) {
    for (std::uint64_t at = r.position; at < r.end();) {
      const std::uint64_t window_end = (at / kit::kPieceSize + 1) * kit::kPieceSize;
      const auto n = static_cast<std::size_t>(std::min(r.end(), window_end) - at);
      std::fill(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
      if (at < file_size) {
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_size - at));
        if (auto e = file.read_exact(at, now.data(), held)) return e;
      }
      std::copy(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), next.begin());
      if (auto e = fill(at, {next.data(), n})) return e;
      add_differing(now.data(), next.data(), n, at, out, differing);
      at += n;
    }
  }
  return {};
}

std::string originals_path(std::string_view target) {
  std::string path = ".patchkit/originals/";
  for (char c : target) path += c == '\\' ? '/' : c;
  return path + ".orig";
}

std::error_code read_originals(const std::string& path, Originals& out) {
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  const kit::FileBytes bytes = kit::read_whole_file(file);
  if (bytes.why) return bytes.why;
  if (!bytes) return std::make_error_code(std::errc::not_enough_memory);
  if (!decode_originals(bytes.text(), out)) return make_error_code(kit::Fault::damaged_journal);
  return {};
}

std::error_code write_originals(const std::string& folder, std::string_view relative,
                                const Originals& originals) {
  const std::string rel(relative);
  for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
    if (auto e = kit::create_folder(join_path(folder, rel.substr(0, at)))) return e;
  }
  const std::string path = join_path(folder, rel);
  if (kit::first_link_below(folder, path)) return make_error_code(kit::Fault::link_in_path);
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(path, why);
  if (!out) return why;
  if (auto e = out.write(encode_originals(originals))) return e;
  return out.commit();
}

}  // namespace patchkit
