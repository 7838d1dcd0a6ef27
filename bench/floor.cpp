// The floor of a journaled in-place write: what any program that patches a file the way the kit
// does must cost at least, done with the plainest calls and nothing else. bench/programs.sh times
// it beside each program, in the same hyperfine run, so a program's time can be read against it.
//
//   floor plan-strings TABLE TARGET PLAN   the ranges a sorvane run journals and the pages it
//                                          writes, worked out once, untimed
//   floor strings TABLE COPY PLAN          read TABLE through; read the original bytes of the
//                                          planned ranges of COPY (a copy of the target) into a
//                                          journal beside it, flush it, name it and flush its
//                                          folder; read, change and write back the planned pages
//                                          of COPY and flush; delete the journal and flush its
//                                          folder
//   floor plan-textures DATA PLAN          the records of DATA that have a DDS file, untimed
//   floor textures DATA PLAN               read DATA through (every byte of a read-only view); read
//                                          the planned DDS files' pixel data into memory; write
//                                          the original bytes it replaces, from the view, to a
//                                          journal beside DATA, flush it, name it and flush its
//                                          folder; write the pixel data in place and flush;
//                                          delete the journal and flush its folder
//
// The floor writes the new bytes of texinsert (the DDS files' pixel data) where texinsert writes
// them, so the data file ends as texinsert leaves it; the strings floor writes into a copy of the
// target, as what it writes there is not sorvane's text.
//
// A journal holds the bytes it would put back, so the floor reads them from the file it changes,
// with the plainest calls: a read into a buffer and a write from it (the strings), or a write
// from the read-only view the scan's floor has mapped (the textures). The strings' change leaves
// the bytes between the slots as they are, so the pages it writes are read first (the textures'
// change writes whole records, from the pixel data alone). Four flushes per run
// (journal, folder, file, folder): the fewest a journal that must be on disk under its name
// before the file changes, through a power cut too, and gone after, allows.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "sorvane/string_table.h"
#include "texinsert/dds_file.h"
#include "texinsert/record_walk.h"
#include "texinsert/texture_record.h"

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::uint64_t kPage = 4096;
// A journal's header and the position and size before each range's bytes (common/engine/engine.h).
constexpr std::uint64_t kJournalHeader = 128;
constexpr std::uint64_t kJournalRecord = 16;

// A record's position and size as a journal stores them before its bytes.
std::vector<char> record_head(std::uint64_t position, std::uint64_t size) {
  std::vector<char> head(kJournalRecord);
  for (int i = 0; i < 8; ++i) {
    head[i] = static_cast<char>(position >> (8 * i));
    head[8 + i] = static_cast<char>(size >> (8 * i));
  }
  return head;
}

[[noreturn]] void die(const std::string& what, const std::error_code& why) {
  static_cast<void>(
      std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), kit::describe(why).c_str()));
  std::exit(2);
}

void check(const std::string& what, const std::error_code& why) {
  if (why) die(what, why);
}

kit::File open(const std::string& path, kit::FileAccess access) {
  std::error_code why;
  kit::File file = kit::File::open(path, access, why);
  if (!file) die(path, why ? why : std::make_error_code(std::errc::no_such_file_or_directory));
  return file;
}

// Reads the whole file through a buffer of one piece; the sum of its bytes keeps the reads from
// being optimised away.
std::uint64_t read_through(const std::string& path) {
  kit::File file = open(path, kit::FileAccess::read);
  std::vector<char> buffer(kPiece);
  std::uint64_t position = 0;
  std::uint64_t sum = 0;
  for (;;) {
    std::error_code why;
    const std::size_t got = file.read_at(position, buffer.data(), buffer.size(), why);
    check(path, why);
    if (got == 0) break;
    sum += static_cast<unsigned char>(buffer[got - 1]);
    position += got;
  }
  return sum;
}

// Creates the journal beside `path` under a temporary name, writes its header and then `write`
// (its records, from kJournalHeader on) into it, flushes it, and gives it its name, made lasting
// (the folder flushed): a power cut that keeps any write of the file made after this finds the
// journal.
template <class Write>
std::string write_journal(const std::string& path, Write write) {
  std::string journal = path + "-floor-journal";
  const std::string temporary = journal + "-new";
  check(journal, kit::remove_file(journal));
  check(temporary, kit::remove_file(temporary));
  std::error_code why;
  kit::File file = kit::File::create_new(temporary, why);
  check(temporary, why);
  const std::vector<char> header(kJournalHeader);
  check(temporary, file.write_all(0, header.data(), header.size()));
  write(file, temporary);
  check(temporary, file.sync());
  check(temporary, file.close_checked());
  check(journal, kit::rename_replacing(temporary, journal));
  return journal;
}

struct Extent {
  std::uint64_t position;
  std::uint64_t size;
};

int plan_strings(const std::string& table_path, const std::string& target_path,
                 const std::string& plan_path) {
  std::error_code why;
  const kit::File table_file = open(table_path, kit::FileAccess::read);
  std::string table(table_file.size(), '\0');
  check(table_path, table_file.read_exact(0, table.data(), table.size()));
  const std::uint64_t old_size = open(target_path, kit::FileAccess::read).size();

  std::vector<kit::ByteRange> ranges;
  sorvane::StringTableReader reader(table);
  for (sorvane::LineFrame frame; reader.next(frame);) {
    // Slots of lengths out of range are not written.
    if (frame.slot_length <= 0 || frame.slot_length > 8192) continue;
    ranges.push_back({frame.offset, 2 * static_cast<std::uint64_t>(frame.slot_length)});
  }
  ranges = kit::normalise_ranges(std::move(ranges));
  // The smallest journal: ranges closer than a record's header are saved as one, the bytes
  // between them included.
  std::vector<Extent> saved;
  for (const kit::ByteRange& range : ranges) {
    if (range.position >= old_size) break;
    const std::uint64_t end = std::min(range.end(), old_size);
    if (!saved.empty() &&
        range.position - (saved.back().position + saved.back().size) <= kJournalRecord) {
      saved.back().size = end - saved.back().position;
    } else {
      saved.push_back({range.position, end - range.position});
    }
  }
  std::vector<Extent> pages;
  for (const kit::ByteRange& range : ranges) {
    const std::uint64_t first = range.position / kPage * kPage;
    const std::uint64_t end = (range.end() + kPage - 1) / kPage * kPage;
    if (!pages.empty() && pages.back().position + pages.back().size >= first) {
      pages.back().size = std::max(pages.back().size, end - pages.back().position);
    } else {
      pages.push_back({first, end - first});
    }
  }
  std::FILE* plan = std::fopen(plan_path.c_str(), "w");
  if (plan == nullptr) die(plan_path, std::make_error_code(std::errc::io_error));
  for (const Extent& extent : saved) {
    static_cast<void>(
        std::fprintf(plan, "save %" PRIu64 " %" PRIu64 "\n", extent.position, extent.size));
  }
  for (const Extent& extent : pages) {
    static_cast<void>(
        std::fprintf(plan, "write %" PRIu64 " %" PRIu64 "\n", extent.position, extent.size));
  }
  if (std::ferror(plan) != 0 || std::fclose(plan) != 0)
    die(plan_path, std::make_error_code(std::errc::io_error));
  return 0;
}

int run_strings(const std::string& table_path, const std::string& copy_path,
                const std::string& plan_path) {
  std::FILE* plan = std::fopen(plan_path.c_str(), "r");
  if (plan == nullptr) die(plan_path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<Extent> saved;
  std::vector<Extent> writes;
  for (Extent extent{};
       std::fscanf(plan, "save %" SCNu64 " %" SCNu64 "\n", &extent.position, &extent.size) == 2;) {
    saved.push_back(extent);
  }
  for (Extent extent{};
       std::fscanf(plan, "write %" SCNu64 " %" SCNu64 "\n", &extent.position, &extent.size) == 2;) {
    writes.push_back(extent);
  }
  const bool read_whole = std::feof(plan) != 0;
  static_cast<void>(std::fclose(plan));
  // A plan of an earlier floor (a journal's size alone) is not one to time.
  if (!read_whole || saved.empty())
    die(plan_path, std::make_error_code(std::errc::invalid_argument));

  const std::uint64_t sum = read_through(table_path);
  kit::File copy = open(copy_path, kit::FileAccess::read_write);
  std::vector<char> originals(kPiece);
  const std::string journal =
      write_journal(copy_path, [&](kit::File& file, const std::string& path) {
        std::uint64_t at = kJournalHeader;
        for (const Extent& extent : saved) {
          const std::vector<char> head = record_head(extent.position, extent.size);
          check(path, file.write_all(at, head.data(), head.size()));
          at += head.size();
          for (std::uint64_t done = 0; done < extent.size;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, extent.size - done));
            check(copy_path, copy.read_exact(extent.position + done, originals.data(), n));
            check(path, file.write_all(at, originals.data(), n));
            at += n;
            done += n;
          }
        }
      });
  // The bytes between the slots stay as they are: each piece is read, changed and written back.
  for (const Extent& extent : writes) {
    for (std::uint64_t done = 0; done < extent.size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, extent.size - done));
      std::error_code why;
      const std::size_t got = copy.read_at(extent.position + done, originals.data(), n, why);
      check(copy_path, why);
      std::fill(originals.begin() + static_cast<std::ptrdiff_t>(got), originals.end(), '\0');
      originals[0] = static_cast<char>(sum);
      check(copy_path, copy.write_all(extent.position + done, originals.data(), n));
      done += n;
    }
  }
  check(copy_path, copy.sync());
  check(copy_path, copy.close_checked());
  check(journal, kit::remove_file_lasting(journal));
  return 0;
}

struct DdsRecord {
  std::string path;
  std::uint64_t data_offset;
  std::uint64_t data_size;
};

int plan_textures(const std::string& data_path, const std::string& plan_path) {
  const kit::File file = open(data_path, kit::FileAccess::read);
  std::error_code why;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  check(data_path, why);
  std::string name = data_path.substr(data_path.find_last_of('/') + 1);
  const std::string folder = data_path.substr(0, data_path.size() - name.size());
  const std::string base = texinsert::base_name(name);
  std::FILE* plan = std::fopen(plan_path.c_str(), "w");
  if (plan == nullptr) die(plan_path, std::make_error_code(std::errc::io_error));
  texinsert::RecordWalk walk(view.data(), view.size());
  for (texinsert::FoundRecord found; walk.next(found);) {
    const texinsert::TextureRecord& record = found.record;
    const std::string dds =
        kit::native_path(folder + texinsert::dds_path(base, record.data_offset));
    const kit::File source = kit::File::open(dds, kit::FileAccess::read);
    if (!source || !texinsert::data_range_fits(record, view.size()) ||
        source.size() < record.data_size + texinsert::kDdsHeaderSize) {
      continue;
    }
    static_cast<void>(std::fprintf(plan, "%s %u %u\n", dds.c_str(),
                                   static_cast<unsigned>(record.data_offset),
                                   static_cast<unsigned>(record.data_size)));
  }
  if (std::ferror(plan) != 0 || std::fclose(plan) != 0)
    die(plan_path, std::make_error_code(std::errc::io_error));
  return 0;
}

int run_textures(const std::string& data_path, const std::string& plan_path) {
  std::vector<DdsRecord> records;
  std::FILE* plan = std::fopen(plan_path.c_str(), "r");
  if (plan == nullptr) die(plan_path, std::make_error_code(std::errc::no_such_file_or_directory));
  char path[4096];
  unsigned offset = 0;
  unsigned size = 0;
  while (std::fscanf(plan, "%4095s %u %u\n", path, &offset, &size) == 3) {
    records.push_back({path, offset, size});
  }
  static_cast<void>(std::fclose(plan));

  kit::File data = open(data_path, kit::FileAccess::read_write);
  std::error_code why;
  const kit::FileView view = kit::FileView::map(data, kit::ViewMode::read_only, why);
  check(data_path, why);
  // The scan's floor: every byte of the view read once, eight at a time, with nothing done per
  // byte (their exclusive or keeps the reads from being optimised away).
  std::uint64_t sum = 0;
  const std::uint8_t* const bytes = view.data();
  for (std::uint64_t i = 0; i + 8 <= view.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    sum ^= word;
  }
  if (sum == 1) static_cast<void>(std::fputc(' ', stderr));
  // Nothing to change: no journal, no flush, as the engine does for an empty plan.
  if (records.empty()) return 0;
  std::uint64_t total = 0;
  for (const DdsRecord& record : records) total += record.data_size;
  std::vector<char> pixels(total);
  std::uint64_t at = 0;
  for (const DdsRecord& record : records) {
    const kit::File source = open(record.path, kit::FileAccess::read);
    check(record.path,
          source.read_exact(texinsert::kDdsHeaderSize, pixels.data() + at, record.data_size));
    at += record.data_size;
  }
  const std::string journal = write_journal(data_path, [&](kit::File& file, const std::string& p) {
    std::uint64_t end = kJournalHeader;
    for (const DdsRecord& record : records) {
      if (record.data_offset + record.data_size > view.size()) {
        die(data_path, std::make_error_code(std::errc::invalid_argument));
      }
      const std::vector<char> head = record_head(record.data_offset, record.data_size);
      check(p, file.write_all(end, head.data(), head.size()));
      check(p, file.write_all(end + head.size(), bytes + record.data_offset, record.data_size));
      end += head.size() + record.data_size;
    }
  });
  at = 0;
  for (const DdsRecord& record : records) {
    check(data_path, data.write_all(record.data_offset, pixels.data() + at, record.data_size));
    at += record.data_size;
  }
  check(data_path, data.sync());
  check(data_path, data.close_checked());
  check(journal, kit::remove_file_lasting(journal));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "plan-strings") return plan_strings(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "strings") return run_strings(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "plan-textures") return plan_textures(args[1], args[2]);
  if (args.size() == 3 && args[0] == "textures") return run_textures(args[1], args[2]);
  static_cast<void>(
      std::fprintf(stderr,
                   "usage: floor plan-strings TABLE TARGET PLAN | strings TABLE COPY PLAN |\n"
                   "             plan-textures DATA PLAN | textures DATA PLAN\n"));
  return 2;
}
