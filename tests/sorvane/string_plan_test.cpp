#include "sorvane/string_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "sorvane/table_check.h"
#include "support/e2e.h"

namespace {

using e2e::utf16le;
using sorvane::InsertOptions;
using sorvane::Padding;
using sorvane::plan_string_insertion;
using sorvane::StringInsertion;

// What the engine's commit does with a filler: fills every range piece by piece, no piece crossing
// a multiple of kit::kPieceSize.
void fill_in_memory(std::string& bytes, const std::vector<kit::ByteRange>& ranges,
                    const kit::PieceFiller& fill) {
  for (const kit::ByteRange& range : kit::normalise_ranges(ranges)) {
    for (std::uint64_t at = range.position; at < range.end();) {
      const std::uint64_t end = std::min(range.end(), (at / kit::kPieceSize + 1) * kit::kPieceSize);
      std::span<std::uint8_t> piece(reinterpret_cast<std::uint8_t*>(bytes.data()) + at,
                                    static_cast<std::size_t>(end - at));
      EXPECT_FALSE(fill(at, piece));
      at = end;
    }
  }
}

// What the engine's commit does with a plan, over bytes in memory: grows them, then fills them.
std::string commit_in_memory(std::string bytes, const StringInsertion& plan) {
  EXPECT_EQ(plan.change.old_size, bytes.size());
  bytes.resize(plan.change.new_size, '\0');
  fill_in_memory(bytes, plan.change.ranges, plan.filler());
  return bytes;
}

struct Recorded final : sorvane::PlanEvents {
  std::vector<std::string> seen;
  void slot_length_out_of_range(const sorvane::StringEntry& e, sorvane::EntryPlace at) override {
    seen.push_back("length " + std::to_string(e.slot_length) + " @" + std::to_string(at));
  }
  void not_utf8(const sorvane::StringEntry&, sorvane::EntryPlace at) override {
    seen.push_back("utf8 @" + std::to_string(at));
  }
  void cut(std::string_view text, std::string_view cut, sorvane::EntryPlace at) override {
    seen.push_back("cut " + std::string(text) + "|" + std::string(cut) + " @" + std::to_string(at));
  }
  void past_end(const sorvane::StringEntry&, sorvane::EntryPlace at) override {
    seen.push_back("past end @" + std::to_string(at));
  }
  void offset_out_of_range(const sorvane::StringEntry&, sorvane::EntryPlace at) override {
    seen.push_back("offset @" + std::to_string(at));
  }
};

TEST(StringPlan, PlansRangesPerWindowAndCountsWhatItFound) {
  const std::string table =
      "4$2 \"ab\"\r\n"       // @0
      "20$1 \"long\"\r\n"    // @10: cut
      "30$0 \"x\"\r\n"       // @23: passed over
      "40$-1 \"x\"\r\n"      // @33: refused
      "FFFFE$2 \"cd\"\r\n"   // @44: crosses into window 1
      "100010$1 \"e\"\r\n";  // @59: grows the target
  Recorded events;
  const StringInsertion plan = plan_string_insertion(table, 0x100004, InsertOptions{}, &events);
  EXPECT_EQ(events.seen,
            (std::vector<std::string>{"cut long|l @10", "cut x| @23", "length -1 @33"}));
  EXPECT_EQ(plan.summary.inserted, 4u);
  EXPECT_EQ(plan.summary.cut, 1u);
  EXPECT_EQ(plan.summary.refused, 1u);
  EXPECT_EQ(plan.summary.passed_over, 1u);
  EXPECT_EQ(plan.summary.growth, 0xEu);
  EXPECT_EQ(plan.change.new_size, 0x100012u);
  EXPECT_EQ(plan.change.ranges,
            (std::vector<kit::ByteRange>{{0x4, 0x100000 - 0x4}, {0x100000, 0x12}}));

  const std::string after = commit_in_memory(std::string(0x100004, '.'), plan);
  EXPECT_EQ(after.substr(0, 0x22), "...." + utf16le(u"ab") + std::string(24, '.') + utf16le(u"l"));
  EXPECT_EQ(after.substr(0xFFFFE, 6), utf16le(u"cd") + "..");
  EXPECT_EQ(after.substr(0x100004), std::string(12, '\0') + utf16le(u"e"));
}

TEST(StringPlan, ZeroPaddingAndGrowthRefused) {
  const std::string table = "0$4 \"ab\"\r\n8$2 \"past\"\r\n";
  InsertOptions options;
  options.padding = Padding::zero;
  options.allow_growth = false;
  Recorded events;
  const StringInsertion plan = plan_string_insertion(table, 10, options, &events);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"cut past|pa @10", "past end @10"}));
  EXPECT_EQ(plan.summary.past_end, (std::vector<sorvane::EntryPlace>{10}));
  EXPECT_EQ(plan.summary.inserted, 1u);
  EXPECT_EQ(plan.summary.passed_over, 1u);
  EXPECT_EQ(plan.change.new_size, 10u);
  EXPECT_EQ(commit_in_memory(std::string(10, '.'), plan),
            utf16le(u"ab") + std::string(4, '\0') + "..");
}

// With far offsets refused, a slot may start up to twice the target's size or 16 MiB past its
// end, whichever is larger; one beyond is refused before its text is looked at (no cut is
// logged). An empty slot writes nothing and is never refused for its offset.
TEST(StringPlan, FarOffsetsAreRefusedAndOrdinaryGrowthKept) {
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(sorvane::growth_bound(0), 16 * kMiB);
  EXPECT_EQ(sorvane::growth_bound(8), 16 * kMiB + 8);
  EXPECT_EQ(sorvane::growth_bound(16 * kMiB), 32 * kMiB);
  EXPECT_EQ(sorvane::growth_bound(20 * kMiB), 40 * kMiB);
  EXPECT_EQ(sorvane::growth_bound(0xC0000000), 0x180000000u);
  const struct {
    std::uint64_t target_size;
    std::uint32_t offset;
    int slot_length;
    bool refused;
  } cases[] = {
      {8, 16 * kMiB + 8, 1, false},
      {8, 16 * kMiB + 9, 1, true},
      {8, 0xFFFFFFF0, 2, true},  // "-10" as the table reads it
      {8, 0xFFFFFFF0, 0, false},
      {0, 16 * kMiB, 1, false},
      {0, 16 * kMiB + 1, 1, true},
      {20 * kMiB, 40 * kMiB, 1, false},
      {20 * kMiB, 40 * kMiB + 1, 1, true},
      {0x80000000, 0xFFFFFFF0, 8, false},
  };
  for (const auto& c : cases) {
    char line[64];
    std::snprintf(line, sizeof line, "%X$%X \"longer than its slot\"\r\n", c.offset, c.slot_length);
    InsertOptions options;
    options.refuse_far_offsets = true;
    Recorded events;
    const StringInsertion plan = plan_string_insertion(line, c.target_size, options, &events);
    const std::string what = line;
    EXPECT_EQ(plan.summary.refused, c.refused ? 1u : 0u) << what;
    if (c.refused) {
      EXPECT_EQ(events.seen, std::vector<std::string>{"offset @0"}) << what;
      EXPECT_EQ(plan.change.new_size, c.target_size) << what;
      EXPECT_TRUE(plan.change.ranges.empty()) << what;
    } else {
      EXPECT_EQ(events.seen.size(), 1u) << what;  // the cut
      const std::uint64_t end = c.slot_length > 0 ? std::uint64_t{c.offset} + 2 * c.slot_length : 0;
      EXPECT_EQ(plan.change.new_size, std::max(c.target_size, end)) << what;
    }
    // Without the option every offset may grow the target.
    options.refuse_far_offsets = false;
    EXPECT_EQ(plan_string_insertion(line, c.target_size, options, nullptr).summary.refused, 0u)
        << what;
  }
}

// A strict table (LF lines, UTF-8 without the mark) plans the slots a classic UTF-8 table does.
TEST(StringPlan, StrictTableEntriesWriteTheSameSlots) {
  const sorvane::StrictTable strict =
      sorvane::read_table_strict("0$3 \"\xD0\x96\xD0\xB0\"\n6$1 \"\xF0\x9F\x98\x80\"\n");
  ASSERT_EQ(strict.entries.size(), 2u);
  Recorded events;
  const StringInsertion plan = plan_string_insertion(strict, 8, InsertOptions{}, &events);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"cut \xF0\x9F\x98\x80| @2"}));
  EXPECT_EQ(commit_in_memory(std::string(8, '.'), plan), utf16le(u"\u0416\u0430  "));
}

// The table is read a piece at a time: a CR LF split between two reads, and a line longer than
// a read, are read as the lines they are.
TEST(StringPlan, LinesAcrossReadsAreWholeLines) {
  constexpr std::size_t kRead = sorvane::kTableReadSize;
  // The first line ends with its CR as the last byte of the first read.
  const std::string head = "0$2 \"";
  std::string table = head + std::string(kRead - head.size() - 2, 'a') + "\"\r\n";
  table += "4$2 \"bc\"\r\n";
  const std::string long_text(kRead + 100, 'd');  // longer than a read, and cut
  table += "8$1 \"" + long_text + "\"\r\n";
  table += "A$1 \"e\"";  // a last line without CR LF
  ASSERT_EQ(table[kRead - 1], '\r');

  const sorvane::TableRead read = [&table](std::uint64_t position, std::span<char> into) {
    // Each read asks for no more than one piece.
    EXPECT_LE(into.size(), 2 * kRead);
    std::memcpy(into.data(), table.data() + position, into.size());
    return std::error_code{};
  };
  Recorded events;
  std::error_code why;
  const StringInsertion plan =
      sorvane::plan_string_insertion(read, table.size(), 12, InsertOptions{}, &events, why);
  EXPECT_FALSE(why);
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].size(), 4 + (kRead - head.size() - 2) + 1 + 2 + 3);  // "cut " text|aa @0
  EXPECT_EQ(events.seen[1], "cut " + long_text + "|d @" + std::to_string(kRead + 11));
  EXPECT_EQ(plan.summary.inserted, 4u);
  EXPECT_EQ(commit_in_memory(std::string(12, '.'), plan), utf16le(u"aabcde"));
}

TEST(StringPlan, AFailedReadStopsThePlanWithItsReason) {
  std::string table;
  while (table.size() < 3 * sorvane::kTableReadSize) table += "0$2 \"ab\"\r\n";  // three reads
  const auto refused = std::make_error_code(std::errc::io_error);
  int reads = 0;
  const sorvane::TableRead read = [&](std::uint64_t position, std::span<char> into) {
    if (++reads == 3) return refused;  // after its first read and the first piece
    std::memcpy(into.data(), table.data() + position, into.size());
    return std::error_code{};
  };
  std::error_code why;
  const StringInsertion plan =
      sorvane::plan_string_insertion(read, table.size(), 4, InsertOptions{}, nullptr, why);
  EXPECT_EQ(why, refused);
  EXPECT_TRUE(plan.change.empty());
}

// A filler taken from a plan fills the same bytes after the plan was moved away and is gone: a
// caller may keep the filler and let the plan go (a project keeps the fillers of every step).
TEST(StringPlan, AFillerOutlivesItsPlan) {
  const std::string table = "0$4 \"ab\"\r\nFFFFE$2 \"cd\"\r\n";
  const std::string target(0x100004, '.');
  StringInsertion plan = plan_string_insertion(table, target.size(), InsertOptions{}, nullptr);
  const std::string expected = commit_in_memory(target, plan);
  const kit::PieceFiller fill = plan.filler();
  const std::vector<kit::ByteRange> ranges = plan.change.ranges;
  { const StringInsertion taken = std::move(plan); }
  std::string after = target;
  fill_in_memory(after, ranges, fill);
  EXPECT_EQ(after, expected);
}

// A table of `lines` random lines after `mark`: slots in and out of order over a target of
// `target_size` bytes and a little past it, texts that fit and that are cut (every one when
// `all_cut`; with `short_texts` too, texts of two to five bytes into one unit, whose reports take
// more memory than their lines), escapes, bad lines, slot lengths out of range, offsets far out,
// bytes that are not UTF-8.
std::string random_table(std::mt19937& rng, std::string_view mark, std::size_t lines,
                         std::uint32_t target_size, bool all_cut, bool short_texts = false) {
  std::string table(mark);
  const auto pick = [&rng](std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng);
  };
  char head[32];
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint32_t kind = pick(100);
    const std::uint32_t offset =
        kind < 2 ? 0xFFFFFFF0 : (i * 37 % target_size + pick(64)) ^ (kind < 30 ? pick(1 << 16) : 0);
    int slot = short_texts ? 1 : 1 + static_cast<int>(all_cut ? pick(4) : pick(40));
    if (kind >= 2 && kind < 4) slot = kind == 2 ? -1 : 0x2001;
    std::string text;
    const std::uint32_t length = short_texts ? 2 + pick(4) : all_cut ? 40 + pick(200) : pick(50);
    for (std::uint32_t n = length; n > 0; --n) {
      const std::uint32_t c = pick(40);
      text += c == 0   ? "@0A"
              : c == 1 ? "\xC0"
              : c == 2 ? "\xE2\x82\xAC"
                       : std::string(1, 'a' + c % 26);
    }
    std::snprintf(head, sizeof head, kind == 4 ? "%X %X \"" : "%X$%X \"", offset,
                  static_cast<unsigned>(slot) & 0xFFFF);
    table += head + text + (kind == 5 ? "" : "\"") + "\r\n";
  }
  return table;
}

// What the planner makes of the lines read one by one, in order, with no part read apart.
StringInsertion plan_line_by_line(std::string_view table, std::uint64_t target_size,
                                  const InsertOptions& options, sorvane::PlanEvents* events) {
  const bool utf8 = table.starts_with("\xEF\xBB\xBF");
  const std::string_view body = table.substr(utf8 ? 3 : 0);
  std::vector<sorvane::StringEntry> entries;
  std::vector<std::size_t> places;
  sorvane::StringTableReader reader(body);
  for (sorvane::StringEntry entry; reader.next(entry);) {
    entries.push_back(entry);
    places.push_back(reader.line_start());
  }
  const auto encoding = utf8                       ? sorvane::TextEncoding::utf8
                        : options.cyrillic_mapping ? sorvane::TextEncoding::cyrillic
                                                   : sorvane::TextEncoding::single_byte;
  return sorvane::plan_string_entries(encoding, entries, places, target_size, options, events);
}

// A large table is planned in parts at once; the plan, the bytes it writes and the reports with
// their order are those of the table read line by line. The tables of short cut texts hold back
// more reports in a part than are kept while the parts before it run.
TEST(StringPlan, ATablePlannedInPartsIsPlannedAsOneReading) {
  constexpr std::uint32_t kTarget = 3 << 20;
  const struct {
    const char* name;
    std::string_view mark;
    std::size_t lines;
    bool all_cut;
    bool short_texts;
    bool growth;
  } cases[] = {
      {"single-byte", "", 120000, false, false, true},
      {"UTF-8", "\xEF\xBB\xBF", 120000, false, false, true},
      {"no growth", "", 120000, false, false, false},
      {"every text cut", "", 60000, true, false, true},
      {"every short text cut", "", 300000, true, true, true},
      {"every short UTF-8 text cut", "\xEF\xBB\xBF", 300000, true, true, true},
  };
  std::mt19937 rng(24);
  for (const auto& c : cases) {
    const std::string table = random_table(rng, c.mark, c.lines, kTarget, c.all_cut, c.short_texts);
    ASSERT_GE(table.size(), 2 * sorvane::kSplitTableSize) << c.name;
    InsertOptions options;
    options.allow_growth = c.growth;
    options.refuse_far_offsets = true;
    Recorded in_parts, one_by_one;
    const StringInsertion plan = plan_string_insertion(table, kTarget, options, &in_parts);
    const StringInsertion expected = plan_line_by_line(table, kTarget, options, &one_by_one);
    EXPECT_EQ(in_parts.seen, one_by_one.seen) << c.name;
    EXPECT_GT(in_parts.seen.size(), 1000u) << c.name;
    EXPECT_EQ(plan.summary.inserted, expected.summary.inserted) << c.name;
    EXPECT_EQ(plan.summary.cut, expected.summary.cut) << c.name;
    EXPECT_EQ(plan.summary.refused, expected.summary.refused) << c.name;
    EXPECT_EQ(plan.summary.passed_over, expected.summary.passed_over) << c.name;
    EXPECT_EQ(plan.summary.past_end, expected.summary.past_end) << c.name;
    EXPECT_EQ(plan.change.new_size, expected.change.new_size) << c.name;
    EXPECT_EQ(plan.change.ranges, expected.change.ranges) << c.name;
    std::string target(kTarget, '\0');
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(commit_in_memory(target, plan) == commit_in_memory(target, expected)) << c.name;
  }
}

// A read that fails stops the parts after its own: nothing of them is reported, and everything
// before the failed read is, in order, whichever part it fails in.
TEST(StringPlan, AFailedReadInAnyPartStopsThoseAfterIt) {
  std::mt19937 rng(7);
  const std::string table = random_table(rng, "", 60000, true, true);
  const auto refused = std::make_error_code(std::errc::io_error);
  for (const double at : {0.05, 0.25, 0.5, 0.75, 0.98}) {
    const auto failing = static_cast<std::uint64_t>(static_cast<double>(table.size()) * at);
    const sorvane::TableRead read = [&](std::uint64_t position, std::span<char> into) {
      if (position <= failing && failing < position + into.size()) return refused;
      std::memcpy(into.data(), table.data() + position, into.size());
      return std::error_code{};
    };
    Recorded events;
    std::error_code why;
    const StringInsertion plan =
        plan_string_insertion(read, table.size(), 4096, InsertOptions{}, &events, why);
    EXPECT_EQ(why, refused) << at;
    EXPECT_TRUE(plan.change.empty()) << at;
    // The reports are those of the lines before the failed read, in order, as one reading of
    // the whole table makes them.
    ASSERT_FALSE(events.seen.empty()) << at;
    const std::string& last = events.seen.back();
    const std::uint64_t place = std::stoull(last.substr(last.rfind('@') + 1));
    EXPECT_LT(place, failing) << at;
    EXPECT_GT(place + 2 * sorvane::kTableReadSize, failing) << at;
    Recorded whole;
    plan_line_by_line(table, 4096, InsertOptions{}, &whole);
    ASSERT_LE(events.seen.size(), whole.seen.size()) << at;
    EXPECT_TRUE(std::equal(events.seen.begin(), events.seen.end(), whole.seen.begin())) << at;
  }
}

TEST(StringPlan, NothingToWriteIsAnEmptyPlan) {
  for (const std::string_view table : {"junk\r\n0$0 \"\"\r\n", ""}) {
    const StringInsertion plan = plan_string_insertion(table, 4, {}, nullptr);
    EXPECT_TRUE(plan.change.empty());
  }
}

}  // namespace
