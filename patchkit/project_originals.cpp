/*
 * Keeps the original bytes of chosen ranges of a target file in an `Originals` store, and writes,
 * reads and applies that store. `with_ranges` builds a store from a file image and an earlier
 * store. `index` computes where each range's bytes start in `bytes`. `overlay` copies those bytes
 * over any buffer at a file position. `put_originals` and `write_originals` serialise the store as
 * magic, size, digest, range count, position/size pairs, the bytes, and a closing SHA-256 of
 * everything before it; `read_originals` checks that layout back. `index` must run whenever
 * `ranges` changes, before `overlay` is used, since `overlay` reads `starts`.
 */
#include "patchkit/project_originals.h"

#include <algorithm>
#include <cstring>

#include "common/output_file.h"
#include "common/platform.h"
#include "patchkit/project_paths.h"

namespace patchkit {
namespace {

// Eight bytes long; `kFixed` in `read_originals` counts on that.
constexpr std::string_view kMagic = "KITORIG1";

// Little-endian: 0x0102 becomes the bytes 02 01 followed by six zeros.
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rebuilds from the last byte down, and consumes the eight bytes only on success, so a short input
// is left untouched.
bool get_u64(std::string_view& in, std::uint64_t& value) {
  if (in.size() < 8) return false;
  value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(8);
  return true;
}

}  // namespace

// `starts[i]` is the offset of range i's bytes in `bytes`: sizes 4 and 10 give starts 0 and 4.
void Originals::index() {
  starts.resize(ranges.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    starts[i] = at;
    at += ranges[i].size;
  }
}

// Needs `ranges` sorted and apart, which `upper_bound` relies on; bytes of `into` outside every
// range are left as they are.
void Originals::overlay(std::uint64_t position, std::span<std::uint8_t> into) const {
  const std::uint64_t end = position + into.size();
  // The first range that ends after `position`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), position,
                             [](std::uint64_t p, const kit::ByteRange& r) { return p < r.end(); });
  // Example: position 100, 50 bytes, range {120, 40}: from 120, to 150, so into[20..50) gets the
  // range's first 30 bytes.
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

// The filler holds `this`, so the store must outlive it; it never reports an error.
kit::PieceFiller Originals::filler() const {
  return [this](std::uint64_t position, std::span<std::uint8_t> into) {
    overlay(position, into);
    return std::error_code{};
  };
}

// `read` fills each range's bytes at its file position; `sink` sees the pieces in order, and the
// closing digest goes as its own call and is not hashed.
std::error_code put_originals(std::uint64_t size, const kit::Sha256Digest& sha256,
                              const std::vector<kit::ByteRange>& ranges, const RangeReader& read,
                              const ByteSink& sink) {
  // The store goes to the sink in pieces of about a MiB, whatever the size of its ranges: a
  // store of millions of slots is not millions of writes.
  const auto piece_size = static_cast<std::size_t>(kit::kPieceSize);
  kit::Sha256 hash;
  std::string piece;
  piece.reserve(piece_size);
  const auto pass_on = [&]() -> std::error_code {
    hash.update(piece);
    const std::error_code e = sink(piece);
    piece.clear();
    return e;
  };
  piece += kMagic;
  put_u64(piece, size);
  piece.append(reinterpret_cast<const char*>(sha256.data()), sha256.size());
  put_u64(piece, ranges.size());
  for (const kit::ByteRange& r : ranges) {
    // Checked before each 16-byte pair, so a piece overshoots `piece_size` by less than 16 bytes.
    if (piece.size() >= piece_size) {
      if (auto e = pass_on()) return e;
    }
    put_u64(piece, r.position);
    put_u64(piece, r.size);
  }
  for (const kit::ByteRange& r : ranges) {
    for (std::uint64_t done = 0; done < r.size;) {
      if (piece.size() >= piece_size) {
        if (auto e = pass_on()) return e;
      }
      const std::size_t at = piece.size();
      // Tops the piece up to exactly `piece_size`: with 1,048,500 bytes in a 1,048,576-byte piece,
      // n is 76.
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece_size - at, r.size - done));
      piece.resize(at + n);
      if (auto e =
              read(r.position + done, {reinterpret_cast<std::uint8_t*>(piece.data()) + at, n})) {
        return e;
      }
      done += n;
    }
  }
  // The piece is never empty here, as it is only flushed before more is added.
  if (auto e = pass_on()) return e;
  const kit::Sha256Digest digest = hash.finish();
  // The digest covers the header, the ranges and the bytes, not itself.
  return sink({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

namespace {

// The store's header and ranges, from its first bytes; false for anything this did not write.
bool decode_head(std::string_view& in, Originals& out, std::uint64_t& total) {
  std::uint64_t count = 0;
  if (!in.starts_with(kMagic)) return false;
  in.remove_prefix(kMagic.size());
  if (!get_u64(in, out.size) || in.size() < 32) return false;
  std::memcpy(out.sha256.data(), in.data(), 32);
  in.remove_prefix(32);
  // Bounding the count by the bytes left keeps a damaged count from sizing a huge vector.
  if (!get_u64(in, count) || count > in.size() / 16) return false;
  std::uint64_t end = 0;
  total = 0;
  out.ranges.resize(static_cast<std::size_t>(count));
  for (kit::ByteRange& r : out.ranges) {
    if (!get_u64(in, r.position) || !get_u64(in, r.size)) return false;
    // Sorted, apart, not empty and inside the file.
    if (r.size == 0 || r.position < end || r.size > out.size || r.position > out.size - r.size) {
      return false;
    }
    // The size tests are done without adding, so nothing can overflow: size 100 and range {90, 20}
    // fail because 90 > 80.
    end = r.end();
    total += r.size;
  }
  return true;
}

}  // namespace

// Ranges in `more` are clamped to the file size and merged with the store's own ranges; the
// store's bytes then win over the image wherever both hold them.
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
    // A range that runs past the image stays zero, unless the earlier store covers it.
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

// Appends to `out` and adds to `differing` without clearing either, so a caller can gather results
// over several calls.
std::error_code differing_ranges(const kit::File& file, std::uint64_t file_size,
                                 const std::vector<kit::ByteRange>& ranges,
                                 const kit::PieceFiller& fill, std::vector<kit::ByteRange>& out,
                                 std::uint64_t& differing) {
  const auto piece = static_cast<std::size_t>(kit::kPieceSize);
  std::vector<std::uint8_t> now(piece), next(piece);
  for (const kit::ByteRange& r : kit::normalise_ranges(ranges)) {
    for (std::uint64_t at = r.position; at < r.end();) {
      // Windows follow `kPieceSize` boundaries: at = kPieceSize + 10 gives window_end = 2 *
      // kPieceSize.
      const std::uint64_t window_end = (at / kit::kPieceSize + 1) * kit::kPieceSize;
      const auto n = static_cast<std::size_t>(std::min(r.end(), window_end) - at);
      std::fill(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
      // Bytes past `file_size` count as zero, so a range beyond the end of the file differs
      // wherever `fill` puts nonzero bytes.
      if (at < file_size) {
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_size - at));
        if (auto e = file.read_exact(at, now.data(), held)) return e;
      }
      std::copy(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), next.begin());
      if (auto e = fill(at, {next.data(), n})) return e;
      for (std::size_t i = 0; i < n;) {
        if (now[i] == next[i]) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < n && now[j] != next[j]) ++j;
        // A run that goes on across a window boundary, or straight into the next range, is merged
        // into the previous entry.
        if (!out.empty() && out.back().end() == at + i) {
          out.back().size += j - i;
        } else {
          out.push_back({at + i, j - i});
        }
        differing += j - i;
        i = j;
      }
      at += n;
    }
  }
  return {};
}

// "data\\a.bin" gives ".patchkit/originals/data/a.bin.orig".
std::string originals_path(std::string_view target) {
  std::string path = ".patchkit/originals/";
  for (char c : target) path += c == '\\' ? '/' : c;
  return path + ".orig";
}

std::error_code read_originals(const std::string& path, Originals& out) {
  out = Originals{};
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  const std::uint64_t file_size = file.size(why);
  if (why) return why;
  const auto damaged = make_error_code(kit::Fault::damaged_journal);
  constexpr std::uint64_t kFixed = 8 + 8 + 32 + 8;  // magic, size, digest, range count
  // The smallest store has no ranges: the fixed header and the closing digest.
  if (file_size < kFixed + 32) return damaged;
  // The header and the ranges, then the bytes straight into place: the store is read once, and
  // held once.
  std::string head(kFixed, '\0');
  if (auto e = file.read_exact(0, reinterpret_cast<std::uint8_t*>(head.data()), head.size())) {
    return e;
  }
  std::uint64_t count = 0;
  std::string_view count_at = std::string_view(head).substr(kFixed - 8);
  // The count is checked against the file size before `head` grows to hold the pairs.
  if (!get_u64(count_at, count) || count > (file_size - kFixed - 32) / 16) return damaged;
  head.resize(static_cast<std::size_t>(kFixed + count * 16));
  if (auto e = file.read_exact(kFixed, reinterpret_cast<std::uint8_t*>(head.data()) + kFixed,
                               head.size() - kFixed)) {
    return e;
  }
  std::string_view in = head;
  std::uint64_t total = 0;
  // The bytes must fill exactly the space between the pairs and the closing digest.
  if (!decode_head(in, out, total) || total != file_size - head.size() - 32) return damaged;
  out.bytes.resize(static_cast<std::size_t>(total));
  kit::Sha256Digest stored{};
  if (auto e = file.read_exact(head.size(), out.bytes.data(), out.bytes.size())) return e;
  if (auto e = file.read_exact(head.size() + total, stored.data(), stored.size())) return e;
  kit::Sha256 hash;
  hash.update(head);
  hash.update(out.bytes);
  // The hash covers the header, the pairs and the bytes, just as `put_originals` fed it.
  if (hash.finish() != stored) return damaged;
  out.index();
  return {};
}

std::error_code write_originals(const std::string& folder, std::string_view relative,
                                const Originals& originals) {
  const std::string rel(relative);
  // Each folder on the way is made in turn, from the outermost down.
  for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
    if (auto e = kit::create_folder(join_path(folder, rel.substr(0, at)))) return e;
  }
  const std::string path = join_path(folder, rel);
  // Refuses a path that goes through a link below `folder`.
  if (kit::first_link_below(folder, path)) return make_error_code(kit::Fault::link_in_path);
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(path, why);
  if (!out) return why;
  // The bytes come from `overlay`, so they are the stored bytes, written in the order of `ranges`.
  const auto read = [&originals](std::uint64_t position, std::span<std::uint8_t> into) {
    originals.overlay(position, into);
    return std::error_code{};
  };
  if (auto e = put_originals(originals.size, originals.sha256, originals.ranges, read,
                             [&out](std::string_view piece) { return out.write(piece); })) {
    return e;
  }
  return out.commit();
}

}  // namespace patchkit
