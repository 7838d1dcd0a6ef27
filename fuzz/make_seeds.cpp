// Writes the seed corpus of each fuzz harness: small valid inputs and the edge cases around them.
// Usage: make_seeds FOLDER  (creates FOLDER/string_table, ...)
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/le_bytes.h"
#include "../tests/support/patch_bytes.h"
#include "../tests/support/resource_image.h"
#include "common/engine/saved_frames.h"
#include "journal_target.h"

namespace fs = std::filesystem;

namespace {

void write_seed(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void string_table_seeds(const fs::path& folder) {
  const std::vector<std::string> seeds = {
      "3A0$20 \"Menu\"\r\n",
      "10$8$77 \"Hi\"\r\n10 8 \"Hi\"\r\n",
      " 10$8 \"Hi\"\r\n 10 8 \"Hi\"\r\n",
      "0$4 \"a@@b@0Ac@00d\"\r\n0$4 \"@5Z@ 5@-1@G1@0x@\"\r\n",
      "0$2 \"say \"hi\" now\"   \r\n0$0 \"\"\r\n0$1 \"\r\n",
      "-0x10$+0X2 \"\xC0\xFF\xA8\"\r\nFFFFFFFF$FFFF \"x\"\r\n123456789$12345 \"y\"\r\n",
      std::string("0$4 \"ab\0cd\"\r\n0$4 \"tail\"", 23),
      "0$2000 \"" + std::string(300, 'z') + "\"\r\n",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    write_seed(folder, "seed" + std::to_string(i), seeds[i]);
  }
}

// Resource files: built images of several entries, then each with one field bent the way that
// makes the run refuse an entry, stop, or read the file as it changes.
void resource_index_seeds(const fs::path& folder) {
  using brimfold_test::build_resource_image;
  using brimfold_test::ResourceImage;
  using brimfold_test::TestEntry;
  TestEntry bad_reference{.name = "r", .block_size = 0x10};
  bad_reference.references[2] = "mtib";
  const ResourceImage several = build_resource_image({
      TestEntry{.name = "ui\\fonts\\big", .block_size = 0x40},
      TestEntry{.class_code = "mtib", .name = "ui/logo", .block_size = 0x20},
      TestEntry{.name = "ui/fonts/small", .block_size = 0x30, .character_count = 663},
      TestEntry{.name = "x\\y/z", .block_size = 0, .character_count = 1186},
      bad_reference,
      TestEntry{.name = "c", .block_size = 0x10, .character_count = 225},
      TestEntry{.name = "last", .block_size = 0x18},
  });
  const ResourceImage refused_names = build_resource_image({
      TestEntry{.name = "..\\x", .block_size = 8},
      TestEntry{.name = "/abs", .block_size = 8},
      TestEntry{.name = "C:x", .block_size = 8},
      TestEntry{.name = "fonts\\CON.txt", .block_size = 8},
      TestEntry{.name = "a/ . ./b", .block_size = 8},
      TestEntry{.name = "", .block_size = 8},
  });
  std::vector<std::string> seeds = {
      "dae",
      "head" + std::string(0x40, '\0'),
      "daeh" + std::string(0x10, '\0'),
      build_resource_image({}).bytes,
      build_resource_image({TestEntry{.name = "big", .block_size = 0x100}}, 0x800, 0x100).bytes,
      several.bytes,
      refused_names.bytes,
  };
  const auto bent = [&](ResourceImage image, std::uint64_t position, std::uint32_t value) {
    image.set32(position, value);
    seeds.push_back(image.bytes);
  };
  const std::uint32_t past_end = several.address_of(several.bytes.size() + 0x10);
  bent(several, several.index_offset + 0x0C, 0x08000000);    // entry_count
  bent(several, 0x10, 0xFFFFFFF0);                           // index_offset
  bent(several, 0x14, 0xFFFFFF00);                           // span
  bent(several, several.entries[0].entry + 0x14, past_end);  // data_address
  bent(several, several.entries[0].data + 0x80, past_end);   // block_address
  bent(several, several.entries[2].entry + 0x10, past_end);  // name_address
  bent(several, several.entries[0].entry + 0x14, 0);         // below base_address
  bent(several, several.index_offset, 0xFFFFFFFF);           // base_address
  // A block over the index itself: filling it changes the entries still to come.
  bent(several, several.entries[0].data + 0x80, several.address_of(several.index_offset));
  ResourceImage unterminated = several;
  unterminated.bytes.pop_back();
  seeds.push_back(unterminated.bytes);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    write_seed(folder, "seed" + std::to_string(i), seeds[i]);
  }
}

// Data files for the texture scan: records at odd positions, sharing a data offset, past the end,
// at the last position examined, in files too short to examine them, and records whose pixel
// data hold or cover other records. In the harness the byte at a record's data offset picks its
// DDS file (1 a size from the next four bytes, 2 one large enough, 0 none, 3 a short one) and
// the bytes 128 further on are its pixel data.
void texture_scan_seeds(const fs::path& folder) {
  const auto record = [](std::string& bytes, std::size_t position, std::uint16_t width,
                         std::uint16_t height, std::uint32_t data_offset) {
    std::string r = "mtib" + std::string(28, '\xEE');
    // Width and height, and their copies.
    brimfold_test::put32(r, 4, width | std::uint32_t{height} << 16);
    brimfold_test::put32(r, 16, width | std::uint32_t{height} << 16);
    brimfold_test::put32(r, 24, data_offset);
    brimfold_test::put32(r, 28, std::uint32_t{width} * height);
    bytes.replace(position, r.size(), r);
  };
  const auto dds = [](std::string& bytes, std::size_t data_offset, char pick) {
    bytes[data_offset] = pick;
  };
  std::vector<std::string> seeds;
  std::string one(0x200, '\0');
  record(one, 0x40, 16, 16, 0x100);
  dds(one, 0x100, 2);
  seeds.push_back(one);
  seeds.push_back(one.substr(0, 47));
  seeds.push_back(one.substr(0, 0x40 + 48));
  std::string sized = one;  // exactly data_size + 128 bytes: 0x180
  dds(sized, 0x100, 1);
  brimfold_test::put32(sized, 0x101, 0x180);
  seeds.push_back(sized);

  std::string several(0x800, 'x');
  record(several, 0x41, 16, 16, 0x400);
  record(several, 0x63, 16, 16, 0x400);  // the same data offset
  record(several, 0x85, 32, 16, 0x501);
  record(several, 0xC7, 16, 16, 0x7FF);  // one byte past the end
  record(several, 0x107, 8192, 16, 0);
  record(several, 0x149, 16, 16, 0xFFFFFF00);
  record(several, 0x800 - 48, 16, 16, 0x300);  // the last position examined
  dds(several, 0x400, 2);
  dds(several, 0x501, 1);
  dds(several, 0x300, 3);
  dds(several, 0, 2);
  brimfold_test::put32(several, 0x502, 0x27F);  // one byte short
  seeds.push_back(several);

  // Pixel data over the next record, holding records ahead of the scan and behind it, and a
  // record inside its own data range.
  std::string nested(0x1000, '\0');
  record(nested, 0x40, 16, 16, 0x60);
  record(nested, 0x63, 16, 16, 0x800);
  record(nested, 0x600, 16, 16, 0x100);
  record(nested, 0x120, 16, 16, 0xC00);
  record(nested, 0xA00, 16, 16, 0xA00);
  for (std::size_t at : {0x60, 0x800, 0x100, 0xC00, 0xA00}) dds(nested, at, 2);
  seeds.push_back(nested);

  std::string dense;
  while (dense.size() < 0x400) dense += "mtibmxxbmtim";
  record(dense, 0x200, 16, 16, 0x10);
  dds(dense, 0x10, 2);
  seeds.push_back(dense);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    write_seed(folder, "seed" + std::to_string(i), seeds[i]);
  }
}

}  // namespace

// Journals: the flag, table and record count bytes, records whose bytes are the file's own (so
// that recovery applies them), in frames or as they are, and zero sums.
void journal_seeds(const fs::path& folder) {
  const std::vector<std::uint8_t> target = journal_fuzz::target_bytes();
  struct Record {
    std::uint64_t position, size;
  };
  const auto journal = [&](bool former, const std::vector<Record>& records) {
    std::string body;
    std::uint64_t blocks = 0;
    for (const Record& r : records) {
      test_bytes::put_le<std::uint64_t>(body, body.size(), r.position);
      test_bytes::put_le<std::uint64_t>(body, body.size(), r.size);
      blocks += (r.position + r.size - 1) / 4096 - r.position / 4096 + 1;
      for (std::uint64_t p = r.position; p < r.position + r.size;) {
        const std::uint64_t to =
            former ? r.position + r.size : kit::frame_end(p, r.position + r.size);
        std::vector<std::uint8_t> stored(kit::frame_bound(static_cast<std::size_t>(to - p)));
        const std::size_t n =
            former ? static_cast<std::size_t>(to - p)
                   : kit::pack_frame(p, target.data() + p, static_cast<std::size_t>(to - p),
                                     stored.data());
        const std::uint8_t* from = former ? target.data() + p : stored.data();
        body.append(reinterpret_cast<const char*>(from), n);
        p = to;
      }
    }
    return std::string{static_cast<char>(former ? 1 : 0), static_cast<char>(blocks),
                       static_cast<char>(records.size())} +
           body + std::string(blocks * 8, '\0');
  };
  const std::vector<std::string> seeds = {
      journal(false, {{0, 8192}}),
      journal(false, {{1, 5000}, {9000, 100}, {12200, 88}}),
      journal(true, {{10, 20}, {4000, 200}}),
      journal(false, {}),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    write_seed(folder, "seed" + std::to_string(i), seeds[i]);
  }
}

// Patches as project pack writes them, without their checksum (the harness puts it back), after
// a flags byte of 0: sound ones, and ones whose paths, ranges or chunks are wrong.
void patch_seeds(const fs::path& folder) {
  using Target = e2e::PatchTargetText;
  const auto patch = [](const std::vector<Target>& targets, const std::string& notes) {
    const std::string whole = e2e::write_test_patch(targets, notes);
    return std::string(1, '\0') + whole.substr(0, whole.size() - 32);
  };
  const Target ui{
      "ui.bin",
      80,
      {{0, std::string("D\0a\0t\0e\0i\0", 10)}, {0x40, std::string("E\0n\0d\0e\0", 8)}}};
  const Target level{"data/level.bin", 4096, {{0x800, std::string(256, 'x')}}};
  const std::vector<std::string> seeds = {
      patch({ui}, ""),
      patch({ui, level, {"fonts/fonts.res", 1273, {{1200, "abc"}}}}, "Line one\nline two"),
      patch({{"../ui.bin", 80, {{0, "x"}}}}, ""),
      patch({{"/ui.bin", 80, {{0, "x"}}}}, ""),
      patch({{"C:/ui.bin", 80, {{0, "x"}}}}, ""),
      patch({{"data\\ui.bin", 80, {{0, "x"}}}}, ""),
      patch({{"data//ui.bin", 80, {{0, "x"}}}}, ""),
      patch({{"con.txt", 80, {{0, "x"}}}}, ""),
      patch({ui, {"UI.BIN", 80, {{0, "x"}}}}, ""),
      patch({{"ui.bin", 80, {{79, "xy"}}}}, ""),
      patch({{"ui.bin", 80, {{10, "xy"}, {4, "z"}}}}, ""),
      "\x01not a patch",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    write_seed(folder, "seed" + std::to_string(i), seeds[i]);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  string_table_seeds(root / "string_table");
  resource_index_seeds(root / "resource_index");
  texture_scan_seeds(root / "texture_scan");
  journal_seeds(root / "journal");
  patch_seeds(root / "patch");
  return 0;
}
