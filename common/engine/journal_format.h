// The engine's journal, shared by its parts: the layout of a journal (its header a struct of
// little-endian fields), its reading and the check that it fits a file (journal_format.cpp), and
// the steps of recovery the change takes too (recovery.cpp). Not for use outside the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/engine/checksum.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "common/util/le.h"

namespace kit::journal {

constexpr char kMagic[8] = {'K', 'I', 'T', 'J', 'R', 'N', 'L', '1'};
// Version 4 sums the new bytes per sector, names the file by its lasting index alone and may name
// its change set; version 3 stores each record's bytes in frames (common/engine/saved_frames.h);
// version 2, as they are. All three are read: an undo file may be years old.
constexpr std::uint32_t kVersion = 4;
constexpr std::uint32_t kRawVersion = 2;
constexpr std::size_t kHeaderSize = 128;  // the fixed part; a version 4 header may go on
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kHeaderChecksumAt = 120;
// The new bytes of every record are summed in units of this size, aligned to multiples of it in
// the file: the unit a disk writes whole, so that a block torn by a power cut still holds, unit
// by unit, its original or its new bytes. Versions 2 and 3 summed blocks of 4 KiB.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFormerCheckBlock = 4096;
// The most a set's name may take in a header (a path and the set's identity).
constexpr std::size_t kMostSetName = 64 << 10;
constexpr std::size_t kSetIdSize = 32;
// Version 4 flags: the file's index is recorded (its file system keeps it across mounts).
constexpr std::uint32_t kIndexRecorded = 1;
// Journal reads and writes go in buffers of this size.
constexpr std::size_t kBufferSize = 1 << 20;

inline void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint64_t get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// A unit's sum as the table keeps it: never zero, which marks a unit the change leaves as it is.
inline std::uint64_t block_sum(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t sum = checksum_of(data, size);
  return sum == 0 ? 1 : sum;
}

// The header as it lies at the start of a journal, every version.
struct HeaderLayout {
  char magic[8];
  ul32 version;
  ul32 header_size;  // where the body begins: 128, or 128 and the set's name (version 4)
  ul64 old_size;
  ul64 new_size;
  ul64 record_count;
  ul64 body_size;
  ul64 body_checksum;
  std::uint8_t after_digest[32];  // zero in a rollback journal, set in an undo file
  ul64 device;                    // versions 2 and 3; zero in version 4 (a remount changes it)
  ul64 index;                     // the file's index (inode), where recorded
  ul64 table_size;                // bytes of the sums after the body
  ul32 flags;                     // version 4: kIndexRecorded
  ul32 set_name_size;             // version 4: the bytes of the set's name after this header
  ul64 header_checksum;           // of the bytes before it, and of the set's name
};
static_assert(sizeof(HeaderLayout) == kHeaderSize && alignof(HeaderLayout) == 1);
static_assert(offsetof(HeaderLayout, header_checksum) == kHeaderChecksumAt);

struct JournalHeader {
  std::uint32_t version = kVersion;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t record_count = 0;
  std::uint64_t body_size = 0;
  std::uint64_t body_checksum = 0;
  std::array<std::uint8_t, 32> after_digest{};
  std::uint64_t device = 0;            // versions 2 and 3 only
  std::optional<std::uint64_t> index;  // none: not recorded
  std::uint64_t table_size = 0;        // bytes of the sums after the body
  std::string set_name;                // version 4: "ID MARKER" of the set, or empty

  std::uint64_t body_at() const { return kHeaderSize + set_name.size(); }
  std::uint64_t unit() const { return version >= kVersion ? kSector : kFormerCheckBlock; }
};

// The first bytes of a journal being written: the kit's own, not complete yet.
std::vector<std::uint8_t> incomplete_header_bytes(std::size_t set_name_size);
// A version 4 header, with the set's name after it.
std::vector<std::uint8_t> header_bytes(const JournalHeader& h);

// What the first bytes of a file under a journal's name say.
enum class HeaderState { incomplete, complete, foreign, damaged };

// Reads and checks a journal's header and the checksum of its whole body.
std::error_code read_journal_header(const File& journal, JournalHeader& h, HeaderState& state);

// How many units of `block` bytes (aligned in the file) the range [position, position + size)
// reaches.
std::uint64_t blocks_of(std::uint64_t position, std::uint64_t size, std::uint64_t block);

// Whether `journal` (its header read and checked) belongs to `file` as it is now.
// Fault::journal_mismatch when it does not fit.
std::error_code check_fit(const File& journal, const JournalHeader& h, const File& file,
                          bool only_new);

// Writes the original bytes saved in `journal` back into `file`, gives it its old size and
// flushes it. The header has been read and checked.
std::error_code restore_from(const File& journal, const JournalHeader& h, File& file);

// Removes a journal and makes its removal last. `removed` tells whether it is gone, also when
// the folder flush that follows failed.
std::error_code remove_journal(const std::string& name, bool& removed);

// Opens the journal (or undo file) at `undo_path` and reads its header, which must be complete.
std::error_code open_complete_journal(const std::string& undo_path, File& undo, JournalHeader& h);

// Removes an unfinished journal left under its temporary name (the file was never touched). A
// whole one there is a journal recovery must apply: std::errc::file_exists.
std::error_code remove_pending(const std::string& name);

// A set's name as a journal's header holds it: its identity, a space, its marker's path.
std::string set_name_of(const JournalSet& set);

}  // namespace kit::journal
