// Any bytes as the records (with their frames) and the sum table of a journal of any version,
// under a header that is whole and names the file it lies beside: the fit check, the undo file's
// reading and recovery read it as they would a journal found on disk. None of them may read
// or write past what it was given (AddressSanitizer); a journal recovery refuses leaves the file
// as it was, and one it applies gives the file its old size and goes.
//
// The input: a byte of flags (bit 0: version 2, the bytes as they are; bit 2 without bit 0:
// version 4, sums per sector; otherwise version 3; bit 1: the change grew the file), a byte with
// the number of table words, a byte with the number of records, then the body, then the table's
// words at the end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "../tests/support/le_bytes.h"
#include "common/engine/checksum.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "journal_target.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

using journal_fuzz::kTargetSize;
constexpr std::size_t kHeaderSize = 128;

struct Scratch {
  Scratch() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("kit-journal-fuzz-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    target = (dir / "t.bin").string();
    journal = kit::journal_path(target);
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(original.data()),
               static_cast<std::streamsize>(original.size()));
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The file back to its bytes, in place: its identity stays the journal's.
  void reset_target() const {
    kit::File file = kit::File::open(target, kit::FileAccess::read_write);
    check(static_cast<bool>(file));
    check(!file.set_size(kTargetSize));
    check(!file.write_all(0, original.data(), original.size()));
  }
  std::vector<std::uint8_t> read_target() const {
    kit::File file = kit::File::open(target, kit::FileAccess::read);
    check(static_cast<bool>(file));
    std::error_code why;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size(why)));
    check(!why && !file.read_exact(0, bytes.data(), bytes.size()));
    return bytes;
  }

  const std::vector<std::uint8_t> original = journal_fuzz::target_bytes();
  fs::path dir;
  std::string target, journal;
};

// The journal the input describes, with its header whole.
std::string journal_of(std::span<const std::uint8_t> input, const kit::FileIdentity& identity) {
  const bool former = (input[0] & 1) != 0;
  const bool grew = (input[0] & 2) != 0;
  const bool latest = !former && (input[0] & 4) != 0;  // version 4: sums per sector
  const std::size_t rest = input.size() - 3;
  const std::size_t table_size = std::min<std::size_t>(std::size_t{input[1]} * 8, rest / 8 * 8);
  const std::span<const std::uint8_t> body = input.subspan(3, rest - table_size);
  using test_bytes::put_le;
  std::string journal = "KITJRNL1";
  put_le<std::uint32_t>(journal, 8, former ? 2 : latest ? 4 : 3);
  put_le<std::uint32_t>(journal, 12, kHeaderSize);
  put_le<std::uint64_t>(journal, 16, kTargetSize);
  put_le<std::uint64_t>(journal, 24, grew ? kTargetSize + 100 : kTargetSize);
  put_le<std::uint64_t>(journal, 32, input[2]);
  put_le<std::uint64_t>(journal, 40, body.size());
  put_le<std::uint64_t>(journal, 48, kit::checksum_of(body.data(), body.size()));
  put_le<std::uint64_t>(journal, 88, latest ? 0 : identity.device);
  put_le<std::uint64_t>(journal, 96, identity.index);
  put_le<std::uint64_t>(journal, 104, table_size);
  journal.resize(kHeaderSize, '\0');
  if (latest) put_le<std::uint32_t>(journal, 112, 1);  // the index recorded; no set
  put_le<std::uint64_t>(
      journal, 120, kit::checksum_of(reinterpret_cast<const std::uint8_t*>(journal.data()), 120));
  journal.append(reinterpret_cast<const char*>(input.data()) + 3, input.size() - 3);
  return journal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  if (size < 3) return 0;
  scratch.reset_target();
  std::optional<kit::FileIdentity> identity;
  {
    const kit::File file = kit::File::open(scratch.target, kit::FileAccess::read);
    identity = file.identity();
  }
  check(identity.has_value());
  const std::string journal = journal_of({data, size}, *identity);
  std::ofstream(scratch.journal, std::ios::binary | std::ios::trunc)
      .write(journal.data(), static_cast<std::streamsize>(journal.size()));

  static_cast<void>(kit::check_journal_fits(scratch.journal, scratch.target, false));
  static_cast<void>(kit::check_journal_fits(scratch.journal, scratch.target, true));
  kit::UndoInfo undo;
  static_cast<void>(kit::read_undo(scratch.journal, undo));

  kit::Recovery found = kit::Recovery::none;
  const std::error_code refused = kit::recover(scratch.target, found);
  if (refused) {
    check(scratch.read_target() == scratch.original);
  } else if (found == kit::Recovery::rolled_back) {
    check(scratch.read_target().size() == kTargetSize);
    check(!fs::exists(scratch.journal));
  }
  std::error_code ignored;
  fs::remove(scratch.journal, ignored);
  return 0;
}
