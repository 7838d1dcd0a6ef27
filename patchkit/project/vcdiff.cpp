#include "patchkit/project/vcdiff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kit::vcdiff {
namespace {

// "VCD" with the high bits set, version 0, then a header indicator with nothing in it: no
// secondary compressor, no code table of our own, no application header.
constexpr std::array<std::uint8_t, 5> kFileHeader{0xD6, 0xC3, 0xC4, 0x00, 0x00};
constexpr std::uint8_t kWindowHasSource = 0x01;  // VCD_SOURCE

// The default code table's address caches and instruction codes.
constexpr std::size_t kNearSize = 4;
constexpr std::size_t kSameSize = 3;
constexpr std::uint8_t kModeSelf = 0;
constexpr std::uint8_t kModeHere = 1;
constexpr std::uint8_t kFirstNearMode = 2;
constexpr auto kFirstSameMode = static_cast<std::uint8_t>(kFirstNearMode + kNearSize);

// A byte repeated this often in a change is a RUN: a RUN and the ADD after it cost about as many
// instruction bytes as this, and shorter repeats are common in text.
constexpr std::size_t kMinRun = 16;

enum class Kind : std::uint8_t { add, run, copy };

struct Instruction {
  Kind kind = Kind::add;
  std::uint32_t size = 0;
  std::uint8_t mode = 0;  // COPY only
};

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, 10> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) out.push_back(static_cast<std::uint8_t>(digits[--count] | 0x80));
  out.push_back(digits[0]);
}

std::size_t varint_length(std::uint64_t value) {
  std::size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// The code of one instruction alone; `sized` tells whether the code holds its size (otherwise
// the size follows the code in the instruction section).
std::uint8_t single_code(const Instruction& instruction, bool& sized) {
  const std::uint32_t size = instruction.size;
  switch (instruction.kind) {
    case Kind::run:
      sized = false;
      return 0;
    case Kind::add:
      sized = size >= 1 && size <= 17;
      return static_cast<std::uint8_t>(sized ? 1 + size : 1);
    case Kind::copy:
      break;
  }
  sized = size >= 4 && size <= 18;
  const unsigned base = 19 + 16u * instruction.mode;
  return static_cast<std::uint8_t>(sized ? base + size - 3 : base);
}

// The code of two instructions in one, where the default table has one: a short ADD then a short
// COPY, or a COPY of 4 then an ADD of 1.
int double_code(const Instruction& first, const Instruction& second) {
  if (first.kind == Kind::add && second.kind == Kind::copy && first.size >= 1 && first.size <= 4) {
    if (second.mode <= 5 && second.size >= 4 && second.size <= 6) {
      return 163 + 12 * second.mode + 3 * static_cast<int>(first.size - 1) +
             static_cast<int>(second.size - 4);
    }
    if (second.mode >= 6 && second.size == 4) {
      return 235 + 4 * (second.mode - 6) + static_cast<int>(first.size - 1);
    }
  }
  if (first.kind == Kind::copy && first.size == 4 && second.kind == Kind::add && second.size == 1) {
    return 247 + first.mode;
  }
  return -1;
}

// The decoder's address caches, kept in step with it: each COPY's address goes in whichever mode
// writes it shortest.
class AddressCache {
 public:
  void reset() {
    near_.fill(0);
    same_.fill(0);
    next_near_ = 0;
  }

  // Writes `address`, of a COPY whose target starts at `here` in the window's address space,
  // into `out` and gives the mode it is written in.
  std::uint8_t put(std::uint64_t address, std::uint64_t here, std::vector<std::uint8_t>& out) {
    std::uint64_t best = address;
    std::uint8_t mode = kModeSelf;
    if (here - address < best) {
      best = here - address;
      mode = kModeHere;
    }
    for (std::size_t i = 0; i < kNearSize; ++i) {
      const std::uint64_t near = near_[i];
      if (address >= near && address - near < best) {
        best = address - near;
        mode = static_cast<std::uint8_t>(kFirstNearMode + i);
      }
    }
    const std::size_t slot = static_cast<std::size_t>(address % same_.size());
    if (same_[slot] == address && varint_length(best) > 1) {
      mode = static_cast<std::uint8_t>(kFirstSameMode + slot / 256);
      out.push_back(static_cast<std::uint8_t>(slot % 256));
    } else {
      put_varint(out, best);
    }
    near_[next_near_] = address;
    next_near_ = (next_near_ + 1) % near_.size();
    same_[slot] = address;
    return mode;
  }

 private:
  std::array<std::uint64_t, kNearSize> near_{};
  std::array<std::uint64_t, kSameSize * 256> same_{};
  std::size_t next_near_ = 0;
};

// One window's three sections, built instruction by instruction.
class Window {
 public:
  // Starts a window whose source segment is `source_length` bytes (none when zero).
  void start(std::uint64_t source_length) {
    data_.clear();
    instructions_.clear();
    addresses_.clear();
    cache_.reset();
    pending_ = false;
    source_length_ = source_length;
    target_length_ = 0;
  }

  void add(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    push({Kind::add, static_cast<std::uint32_t>(bytes.size()), 0});
  }

  void run(std::uint8_t byte, std::uint64_t count) {
    if (count == 0) return;
    data_.push_back(byte);
    push({Kind::run, static_cast<std::uint32_t>(count), 0});
  }

  // Copies `count` bytes from `address` of the window's source segment.
  void copy(std::uint64_t address, std::uint64_t count) {
    if (count == 0) return;
    const std::uint8_t mode = cache_.put(address, source_length_ + target_length_, addresses_);
    push({Kind::copy, static_cast<std::uint32_t>(count), mode});
  }

  // Splits changed bytes into ADDs and RUNs. A repeat of kMinRun bytes or more holds a whole
  // block of 8 bytes, counted from the end of the previous repeat, so only those blocks are
  // looked at: the scan costs a compare per 8 bytes on bytes that do not repeat.
  void changed(std::span<const std::uint8_t> bytes) {
    static_assert(kMinRun >= 15);
    const std::size_t size = bytes.size();
    std::size_t literal = 0;
    for (std::size_t block = 0; block + 8 <= size;) {
      const std::uint8_t byte = bytes[block];
      if (std::memcmp(&bytes[block], &bytes[block + 1], 7) != 0) {
        block += 8;
        continue;
      }
      std::size_t start = block;
      while (start > literal && bytes[start - 1] == byte) --start;
      std::size_t end = block + 8;
      while (end < size && bytes[end] == byte) ++end;
      if (end - start >= kMinRun) {
        add(bytes.subspan(literal, start - literal));
        run(byte, end - start);
        literal = end;
      }
      block = end;
    }
    add(bytes.subspan(literal));
  }

  // Gives the window, `position` being where its source segment starts, to `out`.
  std::error_code write(std::uint64_t position, const Sink& out) {
    flush();
    const std::uint64_t delta_length =
        varint_length(target_length_) + 1 + varint_length(data_.size()) +
        varint_length(instructions_.size()) + varint_length(addresses_.size()) + data_.size() +
        instructions_.size() + addresses_.size();
    header_.clear();
    header_.push_back(source_length_ != 0 ? kWindowHasSource : 0);
    if (source_length_ != 0) {
      put_varint(header_, source_length_);
      put_varint(header_, position);
    }
    put_varint(header_, delta_length);
    put_varint(header_, target_length_);
    header_.push_back(0);  // no section is compressed
    put_varint(header_, data_.size());
    put_varint(header_, instructions_.size());
    put_varint(header_, addresses_.size());
    for (const std::vector<std::uint8_t>* part : {&header_, &data_, &instructions_, &addresses_}) {
      if (part->empty()) continue;
      if (const std::error_code failed = out(*part)) return failed;
    }
    return {};
  }

 private:
  // Holds each instruction back by one, to write it together with the next where the code table
  // has a code for the pair.
  void push(const Instruction& instruction) {
    target_length_ += instruction.size;
    if (pending_) {
      const int both = double_code(pending_instruction_, instruction);
      if (both >= 0) {
        instructions_.push_back(static_cast<std::uint8_t>(both));
        pending_ = false;
        return;
      }
      flush();
    }
    pending_instruction_ = instruction;
    pending_ = true;
  }

  void flush() {
    if (!pending_) return;
    bool sized = false;
    instructions_.push_back(single_code(pending_instruction_, sized));
    if (!sized) put_varint(instructions_, pending_instruction_.size);
    pending_ = false;
  }

  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> instructions_;
  std::vector<std::uint8_t> addresses_;
  AddressCache cache_;
  Instruction pending_instruction_;
  bool pending_ = false;
  std::uint64_t source_length_ = 0;
  std::uint64_t target_length_ = 0;
};

bool valid(std::uint64_t source_size, std::uint64_t target_size, std::span<const Change> changes) {
  if (target_size < source_size) return false;
  std::uint64_t end = 0;
  for (const Change& change : changes) {
    const std::uint64_t size = change.bytes.size();
    if (size > target_size || change.position > target_size - size) return false;
    if (change.position < end) return false;
    end = change.position + size;
  }
  return true;
}

}  // namespace

std::error_code write_delta(std::uint64_t source_size, std::uint64_t target_size,
                            std::span<const Change> changes, const Sink& out) {
  return write_delta(source_size, target_size, changes, out, kWindowSize);
}

std::error_code write_delta(std::uint64_t source_size, std::uint64_t target_size,
                            std::span<const Change> changes, const Sink& out,
                            std::uint32_t window_size) {
  if (window_size == 0 || !valid(source_size, target_size, changes)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (const std::error_code failed = out(kFileHeader)) return failed;

  Window window;
  std::size_t next = 0;  // the first change that may reach into the window
  // An empty target is one empty window: xdelta3 takes a delta without windows for a damaged one.
  std::uint64_t start = 0;
  do {
    const std::uint64_t end = start + std::min<std::uint64_t>(window_size, target_size - start);
    const std::uint64_t source_end = std::min(end, source_size);
    window.start(start < source_end ? source_end - start : 0);
    // Unchanged bytes: the source's where it has them, zeros past its end.
    const auto unchanged = [&](std::uint64_t from, std::uint64_t to) {
      const std::uint64_t copied_to = std::clamp(source_size, from, to);
      window.copy(from - start, copied_to - from);
      window.run(0, to - copied_to);
    };
    std::uint64_t at = start;
    for (; next < changes.size(); ++next) {
      const Change& change = changes[next];
      const std::uint64_t change_end = change.position + change.bytes.size();
      if (change.bytes.empty()) continue;
      if (change.position >= end) break;
      const std::uint64_t from = std::max(change.position, start);
      const std::uint64_t to = std::min(change_end, end);
      unchanged(at, from);
      window.changed(change.bytes.subspan(from - change.position, to - from));
      at = to;
      if (change_end > end) break;  // the rest is the next window's
    }
    unchanged(at, end);
    if (const std::error_code failed = window.write(start, out)) return failed;
    start = end;
  } while (start < target_size);
  return {};
}

}  // namespace kit::vcdiff
