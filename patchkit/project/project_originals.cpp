#include "patchkit/project/project_originals.h"

#include <algorithm>
#include <cstring>

#include "common/platform/platform.h"
#include "common/util/file_sum.h"
#include "common/util/first_difference.h"
#include "common/util/output_file.h"
#include "patchkit/project/project_paths.h"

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

bool Originals::keeps(std::uint64_t position, std::uint64_t count) const {
  // The first range that ends after `position`.
  const auto it =
      std::upper_bound(ranges.begin(), ranges.end(), position,
                       [](std::uint64_t p, const kit::ByteRange& r) { return p < r.end(); });
  return it != ranges.end() && it->position <= position && it->end() >= position + count;
}

namespace {

// Copies `n` original bytes over `into` (which lies at `position` of the file) where they differ,
// a 4 KiB block of the file at a time, so that only the pages that change are written; every
// stretch copied goes to `copied`.
void settle(std::uint8_t* into, const std::uint8_t* original, std::size_t n, std::uint64_t position,
            const std::function<void(const kit::ByteRange&)>& copied) {
  constexpr std::uint64_t kBlock = 4096;
  for (std::size_t i = 0; i < n;) {
    const auto block =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - i, kBlock - (position + i) % kBlock));
    if (std::memcmp(into + i, original + i, block) != 0) {
      std::memcpy(into + i, original + i, block);
      if (copied) copied({position + i, block});
    }
    i += block;
  }
}

}  // namespace

std::error_code Originals::overlay(std::uint64_t position, std::span<std::uint8_t> into,
                                   const std::function<void(const kit::ByteRange&)>& copied) const {
  const std::uint64_t end = position + into.size();
  // The first range that ends after `position`.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), position,
                             [](std::uint64_t p, const kit::ByteRange& r) { return p < r.end(); });
  auto last = std::lower_bound(it, ranges.end(), end, [](const kit::ByteRange& r, std::uint64_t p) {
    return r.position < p;
  });
  if (it == last) return {};
  // The kept bytes of the ranges in the window lie one after the other in the store: they are
  // read a piece at a time, not a range at a time.
  const auto index_of = [this](auto at) { return static_cast<std::size_t>(at - ranges.begin()); };
  const std::uint64_t kept_end =
      starts[index_of(last) - 1] +
      (std::min(end, std::prev(last)->end()) - std::prev(last)->position);
  thread_local std::vector<std::uint8_t> piece;
  std::uint64_t piece_at = 0;  // where `piece` starts among the kept bytes
  for (; it != last; ++it) {
    std::uint64_t from = std::max(position, it->position);
    const std::uint64_t to = std::min(end, it->end());
    std::uint64_t at = starts[index_of(it)] + (from - it->position);
    while (from < to) {
      auto n = static_cast<std::size_t>(to - from);
      const std::uint8_t* original = bytes.data() + at;
      if (store) {
        if (piece.empty() || at < piece_at || at >= piece_at + piece.size()) {
          piece_at = at;
          piece.resize(static_cast<std::size_t>(std::min(kit::kPieceSize, kept_end - at)));
          if (auto e = store->read_exact(store_at + at, piece.data(), piece.size())) {
            piece.clear();
            return e;
          }
        }
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece_at + piece.size() - at));
        original = piece.data() + (at - piece_at);
      }
      settle(into.data() + (from - position), original, n, from, copied);
      from += n;
      at += n;
    }
  }
  piece.clear();
  return {};
}

kit::PieceFiller Originals::filler() const {
  return [this](std::uint64_t position, std::span<std::uint8_t> into) {
    return overlay(position, into);
  };
}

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
  if (auto e = pass_on()) return e;
  const kit::Sha256Digest digest = hash.finish();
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
    end = r.end();
    total += r.size;
  }
  return true;
}

}  // namespace

std::error_code with_ranges(const Originals& originals, std::vector<kit::ByteRange> more,
                            std::span<const std::uint8_t> image, Originals& out) {
  out = Originals{};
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
  out.bytes.resize(static_cast<std::size_t>(out.kept()));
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
    if (auto e = originals.overlay(r.position,
                                   {out.bytes.data() + at, static_cast<std::size_t>(r.size)})) {
      return e;
    }
    at += r.size;
  }
  return {};
}

namespace {

// Runs of differing bytes closer than this join into one range: the bytes between, which do not
// differ, are written as they are, in the disk blocks written anyway, and a table translated
// line by line is written in a few ranges per piece rather than one per slot.
constexpr std::uint64_t kJoinBelow = 4096;

// Adds the runs where the `n` bytes `now` and `next` at `at` differ to `out` (a run that starts
// less than kJoinBelow after its last range lengthens it), and their size to `differing`.
void add_differing(const std::uint8_t* now, const std::uint8_t* next, std::size_t n,
                   std::uint64_t at, std::vector<kit::ByteRange>& out, std::uint64_t& differing) {
  for (std::size_t i = 0; i < n;) {
    i = kit::first_difference(now, next, i, n);
    if (i == n) break;
    std::size_t j = i;
    while (j < n && now[j] != next[j]) ++j;
    if (!out.empty() && at + i - out.back().end() < kJoinBelow) {
      out.back().size = at + j - out.back().position;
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
  const std::uint64_t piece = kit::kPieceSize;
  std::vector<std::uint8_t> now(static_cast<std::size_t>(piece)),
      next(static_cast<std::size_t>(piece));
  const std::vector<kit::ByteRange> all = kit::normalise_ranges(ranges);
  // The filler is asked once per window of a piece, over the stretch from the first range in it
  // to the last: a window of thousands of slots is made at one go, not slot by slot.
  std::uint64_t resume = 0;  // where a range cut at the end of a window goes on
  for (std::size_t k = 0; k < all.size();) {
    const std::uint64_t at = std::max(all[k].position, resume);
    const std::uint64_t window_end = (at / piece + 1) * piece;
    std::uint64_t end = at;
    for (; k < all.size() && all[k].position < window_end; ++k) {
      end = std::min(all[k].end(), window_end);
      if (all[k].end() > window_end) break;
    }
    resume = end;
    const auto n = static_cast<std::size_t>(end - at);
    std::fill(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
    if (at < file_size) {
      const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(n, file_size - at));
      if (auto e = file.read_exact(at, now.data(), held)) return e;
    }
    std::copy(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(n), next.begin());
    if (auto e = fill(at, {next.data(), n})) return e;
    add_differing(now.data(), next.data(), n, at, out, differing);
  }
  return {};
}

std::string originals_path(std::string_view target) {
  std::string path = ".patchkit/originals/";
  for (char c : target) path += c == '\\' ? '/' : c;
  return path + ".orig";
}

std::error_code read_originals(const std::string& path, Originals& out) {
  out = Originals{};
  std::error_code why;
  kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  const std::uint64_t file_size = file.size(why);
  if (why) return why;
  const auto damaged = make_error_code(kit::Fault::damaged_journal);
  constexpr std::uint64_t kFixed = 8 + 8 + 32 + 8;  // magic, size, digest, range count
  if (file_size < kFixed + 32) return damaged;
  // The header and the ranges, then the bytes straight into place: the store is read once, and
  // held once.
  std::string head(kFixed, '\0');
  if (auto e = file.read_exact(0, reinterpret_cast<std::uint8_t*>(head.data()), head.size())) {
    return e;
  }
  std::uint64_t count = 0;
  std::string_view count_at = std::string_view(head).substr(kFixed - 8);
  if (!get_u64(count_at, count) || count > (file_size - kFixed - 32) / 16) return damaged;
  head.resize(static_cast<std::size_t>(kFixed + count * 16));
  if (auto e = file.read_exact(kFixed, reinterpret_cast<std::uint8_t*>(head.data()) + kFixed,
                               head.size() - kFixed)) {
    return e;
  }
  std::string_view in = head;
  std::uint64_t total = 0;
  if (!decode_head(in, out, total) || total != file_size - head.size() - 32) return damaged;
  // The whole store is checked against its digest now, a piece at a time; its bytes are read
  // again when they are asked for.
  kit::Sha256 hash;
  hash.update(head);
  if (auto e = kit::sum_range_ahead(file, head.size(), total, hash)) return e;
  kit::Sha256Digest stored{};
  if (auto e = file.read_exact(head.size() + total, stored.data(), stored.size())) return e;
  if (hash.finish() != stored) return damaged;
  out.index();
  out.store_at = head.size();
  out.store = std::make_shared<const kit::File>(std::move(file));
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
  const auto read = [&originals](std::uint64_t position, std::span<std::uint8_t> into) {
    return originals.overlay(position, into);
  };
  if (auto e = put_originals(originals.size, originals.sha256, originals.ranges, read,
                             [&out](std::string_view piece) { return out.write(piece); })) {
    return e;
  }
  return out.commit();
}

}  // namespace patchkit
