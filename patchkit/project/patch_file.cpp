/*
 * Reads, checks and writes patchkit's patch files. A patch holds a header (magic, format, the
 * sizes of name, version and notes, then those texts), then the deflated chunks of each target's
 * new bytes, then a deflated index of the targets. A trailer follows with the index's position and
 * inflated size, and a SHA-256 of every byte before it. read_patch checks a whole patch in a fixed
 * order: header, format, checksum, texts and trailer, index, targets, then every chunk.
 * patch_filler later serves a target's new bytes by inflating chunks on demand. PatchWriter writes
 * the same layout: start, then begin_target, add and end_target for each target, then finish.
 */
#include "patchkit/project/patch_file.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "patchkit/project/project_file.h"
#include "sorvane/text_encoding.h"

namespace patchkit {
namespace {

constexpr std::uint64_t kHeadSize = 8 + 4 * 4;  // magic, format, three sizes
// Index position, inflated index size, then the 32-byte SHA-256 of all bytes before it.
constexpr std::uint64_t kTrailerSize = 8 + 8 + 32;

// Little-endian, as Cursor::fixed reads it back.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Seven bits a byte, low bits first, the top bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Reads the fields of a buffer from the front; every read checks what is left, and a cursor
// that ran out stays out.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && at_ == bytes_.size(); }
  std::uint64_t fixed(std::size_t size) {
    if (!ok_ || bytes_.size() - at_ < size) return fail();
    std::uint64_t value = 0;
    // Walks from the last byte to the first, so the first byte ends lowest: little-endian.
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes_[at_ + i];
    at_ += size;
    return value;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (!ok_ || at_ == bytes_.size()) return fail();
      const std::uint8_t b = bytes_[at_++];
      // The tenth byte has room for one bit only; anything more would overflow 64 bits.
      if (shift == 63 && b > 1) return fail();
      value |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
    return fail();
  }
  // A view into the buffer, not a copy; empty once the cursor has failed.
  std::span<const std::uint8_t> bytes(std::uint64_t size) {
    if (!ok_ || bytes_.size() - at_ < size) {
      fail();
      return {};
    }
    const auto out = bytes_.subspan(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return out;
  }

 private:
  // Gives 0 so callers can return it as the value. ok_ stays false for every later read.
  std::uint64_t fail() {
    ok_ = false;
    return 0;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// UTF-8 with no control character but, where `lines`, line feeds and tabs.
bool text_ok(std::string_view text, bool lines) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x7F || (b < 0x20 && !(lines && (c == '\n' || c == '\t')))) return false;
  }
  // Only whether the bytes decode matters; the decoded units are thrown away.
  std::u16string units;
  return sorvane::decode_utf8(text, units);
}

char folded(char c) {
  // ASCII letters only; other bytes compare exactly.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Inflates the zlib stream `in` into exactly `out`; false when it is not one, or gives more or
// fewer bytes, or has bytes after its end.
bool inflate_exactly(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&z, Z_FINISH);
  bool filled = z.avail_out == 0;
  // A stream that fills `out` exactly may report its end only when asked once more with room:
  // ask with a byte to spare, which must stay unused.
  if (status == Z_BUF_ERROR && filled) {
    std::uint8_t spare = 0;
    z.next_out = &spare;
    z.avail_out = 1;
    status = inflate(&z, Z_FINISH);
    filled = z.avail_out == 1;
  }
  // Whole only when the stream ended, used all its input and filled out exactly.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0 && filled;
  inflateEnd(&z);
  return whole;
}

// The size of the chunk `k` of a target of `bytes` new bytes.
std::uint64_t chunk_size(std::uint64_t bytes, std::size_t k) {
  // Only the last chunk is short: with bytes = 2 * kPatchChunk + 100, chunk 2 holds 100 bytes.
  return std::min(kPatchChunk, bytes - k * kPatchChunk);
}

std::string read_target(Cursor& index, PatchTarget& t, std::uint64_t& ranges_left,
                        std::uint64_t& data_at, std::uint64_t data_end) {
  const auto path_size = index.fixed(4);
  // Checked before the path is read, so an absurd length is refused at once.
  if (path_size > kPatchPathLimit) return "a target's path is too long";
  t.path = std::string(as_text(index.bytes(path_size)));
  t.size = index.fixed(8);
  const auto before = index.bytes(32);
  const auto after = index.bytes(32);
  // One check after four reads is enough: a failed cursor gives only zeros and empty spans.
  if (!index.ok()) return "its index is cut short";
  std::copy(before.begin(), before.end(), t.before.begin());
  std::copy(after.begin(), after.end(), t.after.begin());
  if (!patch_path_ok(t.path)) return "a target's path is not one inside the application folder";
  // Bounds the size so that the range and chunk sums below stay far from overflowing 64 bits.
  if (t.size > (std::uint64_t{1} << 62)) return t.path + ": its size is out of range";
  const std::uint64_t count = index.varint();
  // ranges_left is one budget for all targets together, so many targets cannot add up past
  // kPatchRangeLimit.
  if (!index.ok() || count == 0 || count > ranges_left) {
    return t.path + ": its number of ranges is out of range";
  }
  ranges_left -= count;
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t gap = index.varint();
    const std::uint64_t size = index.varint();
    if (!index.ok()) return "its index is cut short";
    // end never passes t.size, so neither subtraction can wrap. With size 100, end 40 and gap 10,
    // a range of 60 is refused because 60 > 50. Ranges come out sorted, apart and non-empty; a gap
    // of 0 lets two ranges touch.
    if (size == 0 || gap > t.size - end || size > t.size - end - gap) {
      return t.path + ": a range lies outside the file or out of order";
    }
    t.ranges.push_back({end + gap, size});
    // starts[i] is where range i begins in the target's stream of new bytes; t.bytes ends as that
    // stream's length.
    t.starts.push_back(t.bytes);
    t.bytes += size;
    end += gap + size;
  }
  const std::uint64_t chunks = index.varint();
  // The count must equal the ceiling of the new bytes over kPatchChunk.
  if (!index.ok() || chunks != (t.bytes + kPatchChunk - 1) / kPatchChunk) {
    return t.path + ": its number of chunks does not fit its ranges";
  }
  // compress2 never makes a full chunk larger than this, so a larger size cannot be a real chunk.
  const std::uint64_t bound = compressBound(static_cast<uLong>(kPatchChunk));
  t.data_at = data_at;
  // chunk_at holds chunks + 1 offsets: chunk k lies from chunk_at[k] to chunk_at[k + 1].
  t.chunk_at.push_back(data_at);
  for (std::uint64_t k = 0; k < chunks; ++k) {
    const std::uint64_t size = index.varint();
    // data_end is where the index starts, so every chunk must lie before it.
    if (!index.ok() || size == 0 || size > bound || size > data_end - data_at) {
      return t.path + ": a chunk's size is out of range";
    }
    data_at += size;
    t.chunk_at.push_back(data_at);
  }
  return {};
}

// Where the parts of a patch lie, from its header and trailer.
struct PatchLayout {
  std::uint64_t data_start = 0;  // the first chunk
  std::uint64_t index_at = 0;
  std::uint64_t index_size = 0;  // inflated
};

std::string read_problem(std::error_code why) {
  return "cannot be read: " + kit::describe(why);
}

// Reads the fixed header into `head`; a file too short to hold one is refused, as one that is
// not a patch or one cut short within its header.
std::string read_head(std::uint64_t size, const PatchRead& read, std::vector<std::uint8_t>& head) {
  if (size < kHeadSize + kTrailerSize) {
    // A file long enough to hold the magic is looked at, to tell a cut-short patch from something
    // else.
    if (size >= kPatchMagic.size()) {
      head.resize(kPatchMagic.size());
      if (auto e = read(0, head)) return read_problem(e);
      if (as_text(head) == kPatchMagic) return "cut short: it ends within its header";
    }
    return "not a patch of patchkit (too short)";
  }
  if (auto e = read(0, head)) return read_problem(e);
  return {};
}

// Takes the magic and the format from the header: a patch of the format this patchkit reads.
std::string check_format(Cursor& fields) {
  if (as_text(fields.bytes(kPatchMagic.size())) != kPatchMagic) return "not a patch of patchkit";
  const auto format = fields.fixed(4);
  if (format != kPatchFormat) {
    return "a patch of format " + std::to_string(format) + ", which this patchkit does not read " +
           "(it reads format " + std::to_string(kPatchFormat) + ")";
  }
  return {};
}

// Sums every byte before the checksum and compares it with the checksum, read into `checksum`.
std::string check_checksum(std::uint64_t size, const PatchRead& read, kit::Sha256Digest& checksum) {
  kit::Sha256 hash;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(kit::kPieceSize, size)));
  // read_head has refused any file shorter than a header and a trailer, so this cannot wrap.
  const std::uint64_t summed = size - 32;
  for (std::uint64_t at = 0; at < summed;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), summed - at));
    if (auto e = read(at, {piece.data(), n})) return read_problem(e);
    hash.update(std::span<const std::uint8_t>(piece.data(), n));
    at += n;
  }
  if (auto e = read(summed, checksum)) return read_problem(e);
  // Checked before finish, so a failing hash is not mistaken for damage.
  if (hash.failed()) return "cannot be checked: the system's SHA-256 failed";
  if (hash.finish() != checksum) return "damaged or cut short: its checksum does not hold";
  return {};
}

// Reads the name, version and notes the rest of the header sizes, and where the trailer says
// the index lies.
std::string read_texts(std::uint64_t size, const PatchRead& read, Cursor& fields, Patch& out,
                       PatchLayout& layout) {
  // The cursor already holds the magic and format taken by check_format, so it must run first.
  const std::uint64_t name_size = fields.fixed(4);
  const std::uint64_t version_size = fields.fixed(4);
  const std::uint64_t notes_size = fields.fixed(4);
  if (name_size > kPatchNameLimit || version_size > kPatchVersionLimit ||
      notes_size > kPatchNotesLimit) {
    return "its name, version or notes are too long";
  }
  layout.data_start = kHeadSize + name_size + version_size + notes_size;
  // The texts must end before the trailer.
  if (layout.data_start > size - kTrailerSize) return "cut short: it ends within its header";
  std::vector<std::uint8_t> texts(static_cast<std::size_t>(layout.data_start - kHeadSize));
  // Index position and size only; the checksum was read in check_checksum.
  std::vector<std::uint8_t> trailer(kTrailerSize - 32);
  if (auto e = read(kHeadSize, texts)) return read_problem(e);
  if (auto e = read(size - kTrailerSize, trailer)) return read_problem(e);
  Cursor text_fields(texts);
  out.name = std::string(as_text(text_fields.bytes(name_size)));
  out.version = std::string(as_text(text_fields.bytes(version_size)));
  out.notes = std::string(as_text(text_fields.bytes(notes_size)));
  // The same rules a new patch's texts must meet.
  if (auto problem = patch_header_problem(out.name, out.version, out.notes); !problem.empty()) {
    return "its " + problem;
  }
  Cursor trailer_fields(trailer);
  layout.index_at = trailer_fields.fixed(8);
  layout.index_size = trailer_fields.fixed(8);
  // The index lies between the data and the trailer, so it is at least one byte long.
  if (layout.index_at < layout.data_start || layout.index_at >= size - kTrailerSize) {
    return "its index lies outside the file";
  }
  // Four bytes at least, for the number of targets.
  if (layout.index_size > kPatchIndexLimit || layout.index_size < 4) {
    return "its index is out of range";
  }
  return {};
}

// The index: read and inflated whole (it holds the ranges, which the run keeps anyway).
std::string read_index(std::uint64_t size, const PatchRead& read, const PatchLayout& layout,
                       std::vector<std::uint8_t>& index_bytes) {
  // The packed index runs from its position to the trailer.
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(size - kTrailerSize - layout.index_at));
  // Deflate makes at most 1,032 bytes of a byte: an index that says it is larger than its
  // bytes can make is refused before anything is held for it.
  if (packed.size() > compressBound(static_cast<uLong>(layout.index_size)) ||
      layout.index_size > packed.size() * 1032 + 64) {
    return "its index is out of range";
  }
  if (auto e = read(layout.index_at, packed)) return read_problem(e);
  index_bytes.resize(static_cast<std::size_t>(layout.index_size));
  if (!inflate_exactly(packed, index_bytes)) return "its index does not inflate";
  return {};
}

// Reads every target of the index, each named once, whose chunks fill the data exactly.
std::string read_targets(std::span<const std::uint8_t> index_bytes, const PatchLayout& layout,
                         Patch& out) {
  Cursor index(index_bytes);
  const std::uint64_t count = index.fixed(4);
  // A patch must change at least one file.
  if (count == 0) return "it changes no file";
  std::uint64_t ranges_left = kPatchRangeLimit;
  std::uint64_t data_at = layout.data_start;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!index.ok()) return "its index is cut short";
    PatchTarget& t = out.targets.emplace_back();
    if (auto problem = read_target(index, t, ranges_left, data_at, layout.index_at);
        !problem.empty()) {
      return problem;
    }
    // Duplicates are found case-insensitively for ASCII: "Data/UI.bin" clashes with "data/ui.bin".
    for (std::size_t j = 0; j + 1 < out.targets.size(); ++j) {
      if (same_patch_path(out.targets[j].path, t.path)) {
        return t.path + ": named twice (as " + out.targets[j].path + " too)";
      }
    }
  }
  // Every byte of the index must be used.
  if (!index.done()) return "its index has bytes past its last target";
  // The chunks must tile the data exactly, with nothing left before the index.
  if (data_at != layout.index_at) return "its chunks do not fill the data before the index";
  return {};
}

// Every chunk must inflate to its size: a piece at a time, whatever the targets' sizes.
std::string check_chunks(const PatchRead& read, const Patch& patch) {
  std::vector<std::uint8_t> packed;
  // One full-chunk buffer serves every chunk, so memory does not grow with a target's size.
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(kPatchChunk));
  for (const PatchTarget& t : patch.targets) {
    for (std::size_t k = 0; k + 1 < t.chunk_at.size(); ++k) {
      packed.resize(static_cast<std::size_t>(t.chunk_at[k + 1] - t.chunk_at[k]));
      if (auto e = read(t.chunk_at[k], packed)) return read_problem(e);
      if (!inflate_exactly(packed,
                           {plain.data(), static_cast<std::size_t>(chunk_size(t.bytes, k))})) {
        return t.path + ": its new bytes do not inflate";
      }
    }
  }
  return {};
}

}  // namespace

std::string patch_header_problem(std::string_view name, std::string_view version,
                                 std::string_view notes) {
  // The name is required; version and notes may be empty.
  if (name.empty()) return "name is empty";
  if (name.size() > kPatchNameLimit) {
    return "name is longer than " + std::to_string(kPatchNameLimit) + " bytes";
  }
  if (version.size() > kPatchVersionLimit) {
    return "version is longer than " + std::to_string(kPatchVersionLimit) + " bytes";
  }
  if (notes.size() > kPatchNotesLimit) {
    return "notes are longer than " + std::to_string(kPatchNotesLimit) + " bytes";
  }
  if (!text_ok(name, false) || !text_ok(version, false) || !text_ok(notes, true)) {
    return "name, version or notes hold a control character or are not UTF-8";
  }
  return {};
}

bool patch_path_ok(std::string_view path) {
  // Besides these checks, the path must pass inside_folder below.
  if (path.empty() || path.size() > kPatchPathLimit || !text_ok(path, false)) return false;
  // Only '/' separates parts. Backslashes, drive colons and wildcard characters are refused.
  if (path.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view part = path.substr(start, i - start);
    // An empty part refuses "/a", "a/" and "a//b"; "." and ".." refuse stepping within or out.
    if (part.empty() || part == "." || part == "..") return false;
    start = i + 1;
  }
  return inside_folder(path);
}

bool same_patch_path(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return folded(x) == folded(y); });
}

std::string read_patch(std::uint64_t size, const PatchRead& read, Patch& out) {
  // Reset first. A failing read returns early and can leave targets read so far in out.
  out = Patch{};
  std::vector<std::uint8_t> head(kHeadSize);
  if (auto problem = read_head(size, read, head); !problem.empty()) return problem;
  Cursor fields(head);
  if (auto problem = check_format(fields); !problem.empty()) return problem;
  // Every byte is checked against the checksum before any of it is used.
  if (auto problem = check_checksum(size, read, out.checksum); !problem.empty()) return problem;
  PatchLayout layout;
  if (auto problem = read_texts(size, read, fields, out, layout); !problem.empty()) {
    return problem;
  }
  std::vector<std::uint8_t> index_bytes;
  if (auto problem = read_index(size, read, layout, index_bytes); !problem.empty()) {
    return problem;
  }
  if (auto problem = read_targets(index_bytes, layout, out); !problem.empty()) return problem;
  return check_chunks(read, out);
}

kit::PieceFiller patch_filler(const PatchTarget& target, PatchRead read) {
  // The chunks inflated last, kept a while: the engine's threads ask for pieces a little apart,
  // and each would otherwise inflate again the chunk the other just did.
  struct Inflated {
    // Marks a slot that holds no chunk.
    std::size_t chunk = static_cast<std::size_t>(-1);
    std::uint64_t used = 0;
    std::vector<std::uint8_t> plain;
  };
  // Shared by chunk_of and the filler. The lock is held for a whole fill, so the slots and the
  // packed buffer serve one thread at a time.
  struct Cache {
    std::mutex lock;
    std::array<Inflated, 3> kept;
    std::uint64_t clock = 0;
    std::vector<std::uint8_t> packed;
  };
  auto cache = std::make_shared<Cache>();
  // The chunk `k` inflated, or null when it does not inflate to its size (the patch changed since
  // it was read) or cannot be read (`why`).
  const auto chunk_of = [&target, read = std::move(read), cache](
                            std::size_t k, std::error_code& why) -> const Inflated* {
    // Least recently used: a slot never used has 0 and is taken first.
    Inflated* oldest = &cache->kept[0];
    for (Inflated& in : cache->kept) {
      if (in.chunk == k) {
        in.used = ++cache->clock;
        return &in;
      }
      if (in.used < oldest->used) oldest = &in;
    }
    // Marked empty before it is refilled, so a failed read or inflate never leaves a slot claiming
    // a chunk it does not hold.
    oldest->chunk = static_cast<std::size_t>(-1);
    cache->packed.resize(static_cast<std::size_t>(target.chunk_at[k + 1] - target.chunk_at[k]));
    oldest->plain.resize(static_cast<std::size_t>(chunk_size(target.bytes, k)));
    if ((why = read(target.chunk_at[k], cache->packed))) return nullptr;
    // read_patch found every chunk inflating, so a failure now means the patch changed.
    if (!inflate_exactly(cache->packed, oldest->plain)) {
      why = make_error_code(kit::Fault::file_changed);
      return nullptr;
    }
    oldest->chunk = k;
    oldest->used = ++cache->clock;
    return oldest;
  };
  // Holds target by reference, so the target must outlive the returned filler. Positions outside
  // the target's ranges are left as they are.
  return [&target, chunk_of, cache](std::uint64_t position, std::span<std::uint8_t> into) {
    const std::lock_guard hold(cache->lock);
    const std::uint64_t end = position + into.size();
    const auto& ranges = target.ranges;
    auto r = std::upper_bound(ranges.begin(), ranges.end(), position,
                              [](std::uint64_t p, const kit::ByteRange& x) { return p < x.end(); });
    for (; r != ranges.end() && r->position < end; ++r) {
      std::uint64_t from = std::max(position, r->position);
      const std::uint64_t to = std::min(end, r->end());
      // The position within the target's stream of new bytes. Example: range {1000, 50} with a
      // start of 200 and from = 1010 gives at = 210.
      std::uint64_t at =
          target.starts[static_cast<std::size_t>(r - ranges.begin())] + (from - r->position);
      while (from < to) {
        const auto k = static_cast<std::size_t>(at / kPatchChunk);
        // Past the last chunk: the target no longer matches what was read.
        if (k + 1 >= target.chunk_at.size()) return make_error_code(kit::Fault::file_changed);
        std::error_code why;
        const Inflated* chunk = chunk_of(k, why);
        if (chunk == nullptr) return why;
        const std::uint64_t in_chunk = at - k * kPatchChunk;
        // Limited by the chunk's end, so a stretch across a chunk boundary takes two chunks.
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(to - from, chunk->plain.size() - in_chunk));
        std::memcpy(into.data() + (from - position), chunk->plain.data() + in_chunk, n);
        from += n;
        at += n;
      }
    }
    return std::error_code{};
  };
}

PatchWriter::PatchWriter(ByteSink sink) : sink_(std::move(sink)) {}

// Hashes and counts every byte before the sink sees it. written_ gives the index its position, and
// the checksum covers everything emitted.
std::error_code PatchWriter::emit(std::string_view bytes) {
  hash_.update(bytes);
  written_ += bytes.size();
  return sink_(bytes);
}

std::error_code PatchWriter::start(std::string_view name, std::string_view version,
                                   std::string_view notes) {
  // The same layout that read_head, check_format and read_texts take apart.
  std::string head(kPatchMagic);
  put_u32(head, kPatchFormat);
  put_u32(head, static_cast<std::uint32_t>(name.size()));
  put_u32(head, static_cast<std::uint32_t>(version.size()));
  put_u32(head, static_cast<std::uint32_t>(notes.size()));
  head += name;
  head += version;
  head += notes;
  return emit(head);
}

// Starts a target. target_ holds its index fields up to the before digest; the after digest is
// only known at end_target.
void PatchWriter::begin_target(std::string_view path, std::uint64_t size,
                               const kit::Sha256Digest& before) {
  target_.clear();
  put_u32(target_, static_cast<std::uint32_t>(path.size()));
  target_ += path;
  put_u64(target_, size);
  target_.append(reinterpret_cast<const char*>(before.data()), before.size());
  chunks_.clear();
  chunk_.clear();
  range_count_ = chunk_count_ = range_end_ = 0;
  ranges_.clear();
}

// Ranges must come in order, apart and non-empty, as read_target requires. Each is stored as its
// gap from the previous range's end and its size.
std::error_code PatchWriter::add(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  put_varint(ranges_, position - range_end_);
  put_varint(ranges_, bytes.size());
  ++range_count_;
  range_end_ = position + bytes.size();
  // Chunks cut the stream of new bytes, not the ranges, so one chunk can hold the end of one range
  // and the start of the next.
  while (!bytes.empty()) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(bytes.size(), kPatchChunk - chunk_.size()));
    chunk_.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
    if (chunk_.size() == kPatchChunk) {
      if (auto e = flush_chunk()) return e;
    }
  }
  return {};
}

std::error_code PatchWriter::flush_chunk() {
  // Nothing to flush after an exact fill, so no empty chunk is written.
  if (chunk_.empty()) return {};
  std::string packed(compressBound(static_cast<uLong>(chunk_.size())), '\0');
  auto packed_size = static_cast<uLongf>(packed.size());
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(chunk_.data()), static_cast<uLong>(chunk_.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  packed.resize(packed_size);
  put_varint(chunks_, packed.size());
  ++chunk_count_;
  chunk_.clear();
  return emit(packed);
}

std::error_code PatchWriter::end_target(const kit::Sha256Digest& after) {
  // The last, partial chunk goes out before the target's index entry is closed.
  if (auto e = flush_chunk()) return e;
  // Field order matches read_target: path size, path, size, before, after, ranges, chunks.
  index_ += target_;
  index_.append(reinterpret_cast<const char*>(after.data()), after.size());
  put_varint(index_, range_count_);
  index_ += ranges_;
  put_varint(index_, chunk_count_);
  index_ += chunks_;
  ++targets_;
  return {};
}

std::error_code PatchWriter::finish() {
  std::string index;
  // The number of targets leads the index, as read_targets expects.
  put_u32(index, targets_);
  index += index_;
  std::string packed(compressBound(static_cast<uLong>(index.size())), '\0');
  auto packed_size = static_cast<uLongf>(packed.size());
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(index.data()), static_cast<uLong>(index.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  packed.resize(packed_size);
  // Taken before the index is emitted, so it is where the index starts.
  const std::uint64_t index_at = written_;
  if (auto e = emit(packed)) return e;
  std::string trailer;
  put_u64(trailer, index_at);
  // The inflated size, which read_index checks the packed index against.
  put_u64(trailer, index.size());
  if (auto e = emit(trailer)) return e;
  if (hash_.failed()) return std::make_error_code(std::errc::not_supported);
  const kit::Sha256Digest digest = hash_.finish();
  // The digest goes straight to the sink, unhashed: check_checksum sums all bytes but the last 32.
  return sink_({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace patchkit
