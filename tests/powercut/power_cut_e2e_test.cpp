// Power cuts: every program that changes a data file, cut by a simulated power failure at every
// point of its run under three models of what a disk keeps (support/power_cut.h), and then run
// again. One table of programs x models; each row passes when every state it tried ends wholly
// before or wholly after, truthfully.
//
// What counts as correct, for each state (the folder as the cut left it):
//   The reader (the program's extractor, `patchkit check` or `project status`), run first on the
//   state, leaves the data files wholly as they were before the run or wholly as a clean run
//   left them, with the exit code it gives on that clean state: what it read was one of the two.
//   (It may leave an unfinished journal that its shared lock does not let it delete.)
//   The next run (the same program, same arguments), run on the state afresh, may roll back and
//   apply its change again: it must leave the data files as a clean run from before leaves them,
//   with that run's exit code, or as its own clean run from the after state leaves them, with
//   that run's exit code (the two are often the same bytes); and no journal behind.
//   Either one failing - a refusal of a state only a power cut made ("does not fit", "File
//   exists", "damaged"), a run that leaves a file half old and half new, a journal left behind,
//   a wrong exit code - fails the state. A row fails with the first few failed states described
//   in full (model, cut, which changes were kept, what each run printed, what the files held);
//   KIT_POWER_CUT_VERBOSE=1 describes all of them. The run prints the table of states tried and
//   failed per row (bash tools/power-cut.sh runs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/power_cut.h"
#include "support/resource_image.h"
#include "texinsert/records.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::write_file;
using power_cut::Model;
using power_cut::Tree;

constexpr std::uint64_t kSeed = 37;
const fs::path kSample = KIT_SAMPLE_DIR;

// ---- the inputs ----

// ui.bin: 32 KiB of UTF-16 text with three slots over texts of their own (NUL units around them,
// as patchkit's slot check asks) in three 4 KiB blocks, a texture record at 0x40 whose 8 KiB of
// pixel data lie at 0x4000; the table of the slots and the record's DDS file.
void put_strings_and_texture(const fs::path& dir) {
  std::string target = e2e::utf16le(std::u16string(0x4000, u'A'));
  for (const std::size_t slot : {std::size_t{0x1000}, std::size_t{0x3000}, std::size_t{0x7000}}) {
    target.replace(slot - 2, 2, 2, '\0');
    target.replace(slot + 8, 2, 2, '\0');
  }
  texinsert_test::place(
      target, 0x40,
      texinsert_test::record_bytes({.width = 128, .height = 64, .data_offset = 0x4000}));
  write_file(dir / "ui.bin", target);
  write_file(dir / "t.txt", "1000$4 \"ok\"\r\n3000$4 \"yes\"\r\n7000$4 \"fine\"\r\n");
  fs::create_directories(dir / "ui" / "DXT3");
  // A DDS header both inserters take: DXT3, 128 x 64.
  std::string dds(128, '\0');
  dds.replace(0, 4, "DDS ");
  test_bytes::put_le<std::uint32_t>(dds, 4, 124);
  test_bytes::put_le<std::uint32_t>(dds, 8, 0x1 | 0x2 | 0x4 | 0x1000);
  test_bytes::put_le<std::uint32_t>(dds, 12, 64);
  test_bytes::put_le<std::uint32_t>(dds, 16, 128);
  test_bytes::put_le<std::uint32_t>(dds, 76, 32);
  test_bytes::put_le<std::uint32_t>(dds, 80, 0x4);
  dds.replace(84, 4, "DXT3");
  write_file(dir / "ui" / "DXT3" / texinsert_test::dds_name(0x4000),
             dds + e2e::pattern_bytes(0x2000, 3));
}

// ui.res: a resource file with two fonts (a 12 KiB character block and a small one) and a picture
// between them, and the font data files brimfold puts in.
void put_fonts(const fs::path& dir) {
  using brimfold_test::TestEntry;
  const auto image = brimfold_test::build_resource_image(
      {TestEntry{.name = "ui\\big", .block_size = 0x3000},
       TestEntry{.class_code = "mtib", .name = "pic", .block_size = 8},
       TestEntry{.name = "ui\\small", .block_size = 0x80}});
  write_file(dir / "ui.res", image.bytes);
  fs::create_directories(dir / "ui" / "ui");
  write_file(dir / "ui" / "ui" / "big.font", e2e::pattern_bytes(0x3004, 7));
  write_file(dir / "ui" / "ui" / "small.font", e2e::pattern_bytes(0x44, 8));
}

// A string file of some 12 KiB: texts in UTF-16 between short runs of binary. Every text of it
// translated, the change runs across sectors and blocks, which a cut may tear.
std::string many_texts() {
  const char* const words[] = {"Load", "Save", "Game", "Options", "Quit", "Continue"};
  std::string out;
  for (std::size_t i = 0; out.size() < 12000; ++i) {
    out += std::string("\x01\x80\x02\x90\x01\x80\x02\x90", 8);
    const std::string text =
        std::string(words[i % 6]) + " " + words[(i * 5 + 3) % 6] + " " + std::to_string(i);
    for (const char c : text) out += std::string{c, '\0'};
    out.append(2 * (2 + i % 5), '\0');
  }
  return out;
}

// `table` with every text reversed (the same length: each still fits its slot).
std::string reversed_texts(const std::string& table) {
  std::string out = table;
  for (std::size_t line = 0; line < out.size();) {
    const std::size_t end = out.find('\n', line);
    const std::size_t open = out.find('"', line);
    const std::size_t close = out.rfind('"', end);
    if (open < close && close < end) {
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(open) + 1,
                   out.begin() + static_cast<std::ptrdiff_t>(close));
    }
    line = end == std::string::npos ? out.size() : end + 1;
  }
  return out;
}

// The sample application in app/ with a larger string file beside it, and a project for it in
// proj/ (project init, then the sample's texts, every text of the larger file, one texture and
// one font edited), as the project apply tests make them.
void put_project(const fs::path& dir) {
  fs::create_directories(dir / "app");
  for (const char* name : {"ui.bin", "level.bin", "fonts.res"}) {
    fs::copy_file(kSample / name, dir / "app" / name);
  }
  write_file(dir / "app" / "texts.bin", many_texts());
  const auto made =
      run("patchkit",
          {"project", "init", "proj", "app", "--strings-table", "--strings", "ui.bin", "--strings",
           "texts.bin", "--textures", "level.bin", "--fonts", "fonts.res"},
          dir);
  ASSERT_EQ(made.exit_code, 1) << made.out << made.err;  // the sample's broken font is refused
  const fs::path texts = dir / "proj" / "strings" / "texts.bin.txt";
  write_file(texts, reversed_texts(read_file(texts)));
  write_file(dir / "proj" / "strings" / "ui.bin.txt",
             "\xEF\xBB\xBF"
             "0$8 \"Datei\"\r\n10$8 \"Edit\"\r\n20$10 \"View settings\"\r\n40$8 \"Ende\"\r\n");
  fs::copy_file(kSample / "level/DXT3/00000800.dds", dir / "proj/level/DXT3/00000800.dds",
                fs::copy_options::overwrite_existing);
  write_file(dir / "proj/fonts/ui/fonts/big.font",
             std::string("@\0\0\0", 4) + e2e::pattern_bytes(64, 7));
}

// ---- the table ----

struct Program {
  std::string label;
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> watched;  // the data files the run changes
  std::string reader;
  std::vector<std::string> reader_args;
  void (*prepare)(const fs::path& dir);
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"sorvane",
       "sorvane",
       {"t.txt", "ui.bin"},
       {"ui.bin"},
       "sorvane-extract",
       {"t.txt", "ui.bin", "out.txt"},
       put_strings_and_texture},
      {"texinsert",
       "texinsert",
       {"ui.bin"},
       {"ui.bin"},
       "texinsert-extract",
       {"--list", "ui.bin"},
       put_strings_and_texture},
      {"brimfold", "brimfold", {"ui.res"}, {"ui.res"}, "brimfold-extract", {"ui.res"}, put_fonts},
      {"insert_strings",
       "patchkit",
       {"insert", "strings", "t.txt", "ui.bin"},
       {"ui.bin"},
       "patchkit",
       {"check", "t.txt", "ui.bin"},
       put_strings_and_texture},
      {"insert_textures",
       "patchkit",
       {"insert", "textures", "ui.bin"},
       {"ui.bin"},
       "texinsert-extract",
       {"--list", "ui.bin"},
       put_strings_and_texture},
      {"project_apply",
       "patchkit",
       {"project", "apply", "proj"},
       {"app/ui.bin", "app/texts.bin", "app/level.bin", "app/fonts.res"},
       "patchkit",
       {"project", "status", "proj"},
       put_project},
  };
  return all;
}

const Model kModels[] = {Model::ext4, Model::posix, Model::torn};

struct Row {
  std::string program;
  std::string model;
  std::size_t calls = 0;
  std::size_t states = 0;
  std::size_t failed = 0;
};

std::vector<Row>& rows() {
  static std::vector<Row> all;
  return all;
}

// Prints the table of every row run once the tests have run.
class TablePrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (rows().empty()) return;
    std::printf("\n| program | model | calls recorded | states tried | states failed |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Row& r : rows()) {
      std::printf("| %s | %s | %zu | %zu | %zu |\n", r.program.c_str(), r.model.c_str(), r.calls,
                  r.states, r.failed);
    }
    std::fflush(stdout);
  }
};
const auto* const kPrinter = ::testing::AddGlobalTestEnvironment(new TablePrinter);

// ---- the verdict ----

// The watched files' bytes, a missing one as nothing.
using Files = std::vector<std::optional<std::string>>;

Files files_of(const Tree& tree, const std::vector<std::string>& watched) {
  Files files;
  for (const std::string& path : watched) {
    const auto found = tree.files.find(path);
    files.push_back(found == tree.files.end() ? std::nullopt : std::optional(found->second));
  }
  return files;
}

// What a watched file holds against its bytes before and after, block by 4 KiB block.
std::string held(const std::optional<std::string>& now, const std::optional<std::string>& before,
                 const std::optional<std::string>& after) {
  if (!now) return "missing";
  if (now == before) return "as before";
  if (now == after) return "as after";
  std::string text = std::to_string(now->size()) + " B (before " +
                     (before ? std::to_string(before->size()) : std::string("missing")) +
                     ", after " + (after ? std::to_string(after->size()) : std::string("missing")) +
                     "); 4 KiB blocks neither old nor new:";
  std::string mixed = "; new:";
  std::size_t neither = 0;
  for (std::size_t at = 0; at < now->size(); at += 4096) {
    const std::string block = now->substr(at, 4096);
    const bool old = before && before->size() > at && before->substr(at, 4096) == block;
    const bool fresh = after && after->size() > at && after->substr(at, 4096) == block;
    if (fresh && !old) mixed += " " + std::to_string(at / 4096);
    if (!old && !fresh && ++neither <= 8) text += " " + std::to_string(at / 4096);
  }
  return text + (neither > 8 ? " ..." : "") + mixed;
}

std::string describe_files(const std::vector<std::string>& watched, const Files& now,
                           const Files& before, const Files& after) {
  std::string text;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    text += (i ? "; " : "") + watched[i] + ": " + held(now[i], before[i], after[i]);
  }
  return text;
}

// The files a run that ended must not leave: journals, unfinished undo files, a set's marker.
std::vector<std::string> leftovers(const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& [path, bytes] : tree.files) {
    for (const char* end :
         {"-journal", "-journal-new", ".undo-new", "-changeset", "-changeset-new"}) {
      if (path.ends_with(end)) found.push_back(path);
    }
  }
  return found;
}

std::string printed(const e2e::RunResult& r) {
  std::string text = r.out + r.err;
  if (text.size() > 600) text = text.substr(0, 600) + "...";
  return text;
}

std::string exit_of(const e2e::RunResult& r) {
  if (r.timed_out) return "timed out";
  if (r.signal != 0) return "signal " + std::to_string(r.signal);
  return "exit " + std::to_string(r.exit_code);
}

class PowerCut : public ::testing::TestWithParam<std::tuple<std::size_t, Model>> {};

TEST_P(PowerCut, EveryStateEndsWhollyBeforeOrAfter) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  const Program& p = programs().at(std::get<0>(GetParam()));
  const Model model = std::get<1>(GetParam());
  // The programs flush several times a run: on a memory file system the hundreds of runs of a
  // row take half the time, and the states are the same.
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0)
    ::setenv("TMPDIR", "/dev/shm", 1);
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  const fs::path log = dir.parent_path() / "record.log";
  p.prepare(dir);
  if (HasFatalFailure()) return;
  const power_cut::Snapshot before = power_cut::take(dir);

  // The run, recorded, and what it left.
  const auto first =
      run(p.name, p.args, dir, e2e::with_faults({{"KIT_FAULT_RECORD", log.string()}}));
  ASSERT_EQ(first.signal, 0) << printed(first);
  const Tree after = power_cut::read_tree(dir);
  const power_cut::Record record = power_cut::Record::read(log, dir, before);
  ASSERT_EQ(power_cut::differences(record.replay(), after), std::vector<std::string>{})
      << "the record does not replay to the folder the run left";
  ASSERT_EQ(leftovers(after), std::vector<std::string>{});
  const Files files_before = files_of(before.tree, p.watched);
  const Files files_after = files_of(after, p.watched);
  ASSERT_TRUE(files_before != files_after) << p.label << " changed nothing: " << printed(first);

  // The references: the program again on the after state, the reader on both.
  power_cut::write_tree(dir, after);
  const auto again = run(p.name, p.args, dir);
  const Files files_again = files_of(power_cut::read_tree(dir), p.watched);
  power_cut::write_tree(dir, before.tree);
  const auto reader_before = run(p.reader, p.reader_args, dir);
  power_cut::write_tree(dir, after);
  const auto reader_after = run(p.reader, p.reader_args, dir);
  ASSERT_EQ(reader_before.signal, 0);
  ASSERT_EQ(reader_after.signal, 0);

  const std::vector<power_cut::State> states = record.states(model, kSeed);
  Row row{p.label, power_cut::name_of(model), record.size(), states.size(), 0};
  std::vector<std::string> failures;
  for (const power_cut::State& state : states) {
    std::vector<std::string> problems;
    // The reader first, on the state as the cut left it.
    power_cut::write_tree(dir, state.tree);
    const auto read = run(p.reader, p.reader_args, dir);
    Tree now = power_cut::read_tree(dir);
    Files files = files_of(now, p.watched);
    const std::string read_held = describe_files(p.watched, files, files_before, files_after);
    if (files == files_before) {
      if (read.exit_code != reader_before.exit_code) {
        problems.push_back("reader: " + exit_of(read) + ", where it gives " +
                           exit_of(reader_before) + " on the file before");
      }
    } else if (files == files_after) {
      if (read.exit_code != reader_after.exit_code) {
        problems.push_back("reader: " + exit_of(read) + ", where it gives " +
                           exit_of(reader_after) + " on the file after");
      }
    } else {
      problems.push_back("reader left the files neither before nor after (" + exit_of(read) + ")");
    }

    // The next run, on the state afresh.
    power_cut::write_tree(dir, state.tree);
    const auto next = run(p.name, p.args, dir);
    now = power_cut::read_tree(dir);
    files = files_of(now, p.watched);
    const std::string next_held = describe_files(p.watched, files, files_before, files_after);
    const bool as_first =
        files == files_after && next.exit_code == first.exit_code && next.signal == 0;
    const bool as_again =
        files == files_again && next.exit_code == again.exit_code && next.signal == 0;
    if (!as_first && !as_again) {
      problems.push_back("next run: " + exit_of(next) + " (a clean run gives " + exit_of(first) +
                         ", or " + exit_of(again) + " on the file after)");
    }
    for (const std::string& left : leftovers(now)) problems.push_back("next run left " + left);

    if (problems.empty()) continue;
    ++row.failed;
    std::string text = std::string(power_cut::name_of(model)) + ", " + state.kept + "\n  ";
    for (const std::string& problem : problems) text += problem + "; ";
    text += "\n  the state: " +
            describe_files(p.watched, files_of(state.tree, p.watched), files_before, files_after);
    for (const auto& [path, bytes] : state.tree.files) {
      if (!before.tree.files.contains(path)) {
        text += "; " + path + " (" + std::to_string(bytes.size()) + " B)";
      }
    }
    text += "\n  reader " + exit_of(read) + ", files then: " + read_held +
            "; printed: " + printed(read) + "\n  next run " + exit_of(next) +
            ", files then: " + next_held + "; printed: " + printed(next);
    failures.push_back(text);
  }
  rows().push_back(row);

  if (failures.empty()) return;
  const char* verbose = std::getenv("KIT_POWER_CUT_VERBOSE");
  const bool all = verbose != nullptr && std::string(verbose) == "1";
  std::string calls = "the record:\n";
  for (std::size_t i = 0; i < record.size(); ++i) {
    calls += "  #" + std::to_string(i + 1) + " " + record.call(i) + "\n";
  }
  std::string shown;
  for (std::size_t i = 0; i < failures.size() && (all || i < 3); ++i) shown += failures[i] + "\n";
  ADD_FAILURE() << p.label << " under " << power_cut::name_of(model) << ": " << row.failed << " of "
                << row.states << " states failed\n"
                << calls << shown
                << (all || failures.size() <= 3 ? ""
                                                : "(KIT_POWER_CUT_VERBOSE=1 describes them all)");
}

std::string row_name(const ::testing::TestParamInfo<PowerCut::ParamType>& info) {
  return programs().at(std::get<0>(info.param)).label + "_" +
         power_cut::name_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCut,
                         ::testing::Combine(::testing::Range(std::size_t{0}, std::size_t{6}),
                                            ::testing::ValuesIn(kModels)),
                         row_name);

// ---- the harness itself, on a run whose calls are known ----

// fault_probe creates f, writes 5000 bytes of '1' (two 4 KiB blocks), flushes it and renames it
// to g. Replayed whole, the record gives the folder the probe left; each model gives the states
// it allows, and no others.
TEST(PowerCutHarness, ModelsGiveTheStatesTheyAllow) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir scratch;
  const fs::path log = scratch.path().parent_path() / "record.log";
  const power_cut::Snapshot before = power_cut::take(scratch.path());
  const auto r = run(FAULT_PROBE, {"pwrite", "f", "5000", "1", "fsync", "f", "rename", "f", "g"},
                     scratch.path(), e2e::with_faults({{"KIT_FAULT_RECORD", log.string()}}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const power_cut::Record record = power_cut::Record::read(log, scratch.path(), before);
  const std::vector<std::string> calls = {"create f", "write f 5000 B @0", "fsync f",
                                          "rename f -> g"};
  ASSERT_EQ(record.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(record.call(i), calls[i]);
  EXPECT_EQ(record.replay(), power_cut::read_tree(scratch.path()));

  const std::string all(5000, '1');
  const std::string first = all.substr(0, 4096);
  const std::string second = std::string(4096, '\0') + all.substr(4096);
  using Names = std::map<std::string, std::string>;
  const auto trees = [&](Model model) {
    std::set<Names> found;
    for (const power_cut::State& s : record.states(model, kSeed)) found.insert(s.tree.files);
    return found;
  };
  // ext4: the name is there from the create on (kept or lost), the blocks in any subset until
  // the flush, the rename kept or lost.
  EXPECT_EQ(trees(Model::ext4),
            (std::set<Names>{
                {}, {{"f", ""}}, {{"f", first}}, {{"f", second}}, {{"f", all}}, {{"g", all}}}));
  // Strict POSIX: what ext4 allows, and more: a grown size may have come without some of its
  // bytes; no folder is flushed, so the rename may have come without the create.
  const auto posix = trees(Model::posix);
  EXPECT_TRUE(posix.contains(Names{{"f", first + std::string(5000 - 4096, '\0')}}));
  EXPECT_TRUE(posix.contains(Names{{"g", all}}));
  for (const Names& files : trees(Model::ext4)) {
    EXPECT_TRUE(posix.contains(files)) << "a state of ext4 that strict POSIX does not allow";
  }
  // Torn: only states with a block part old, part new, sector by sector.
  for (const Names& files : trees(Model::torn)) {
    if (files.empty()) continue;  // the name did not last: nothing to tear
    ASSERT_EQ(files.size(), 1u);
    const std::string& f = files.begin()->second;
    EXPECT_TRUE(f != all && f != first && f != second && f.size() >= 4096);
    for (std::size_t at = 0; at < f.size(); at += 512) {
      const std::string sector = f.substr(at, 512);
      EXPECT_TRUE(sector == all.substr(at, 512) ||
                  sector == std::string(std::min<std::size_t>(512, f.size() - at), '\0'))
          << "sector " << at / 512;
    }
  }
  EXPECT_FALSE(trees(Model::torn).empty());
}

// Every kind of call the recorder sees, replayed whole, gives the folder the run left: appends,
// positioned writes over and past the end, size changes both ways, space reserved, renames over
// a file, removals, in a folder below the root.
TEST(PowerCutHarness, TheRecordReplaysToTheFolderTheRunLeft) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  const std::vector<std::vector<std::string>> runs = {
      {"write", "a", "100", "3", "pwrite", "a", "70", "2", "ftruncate", "a", "50"},
      {"fallocate", "b", "9000", "pwrite", "b", "4000", "3", "ftruncate", "b", "20000", "fdatasync",
       "b"},
      {"pwrite", "in/c", "10", "1", "pwrite", "in/d", "5000", "1", "rename", "in/d", "in/c",
       "unlink", "keep"},
  };
  for (const auto& steps : runs) {
    SCOPED_TRACE(steps[0] + " " + steps[1]);
    ScratchDir scratch;
    fs::create_directory(scratch / "in");
    write_file(scratch / "keep", "kept");
    const fs::path log = scratch.path().parent_path() / "record.log";
    const power_cut::Snapshot before = power_cut::take(scratch.path());
    const auto r = run(FAULT_PROBE, steps, scratch.path(),
                       e2e::with_faults({{"KIT_FAULT_RECORD", log.string()}}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const power_cut::Record record = power_cut::Record::read(log, scratch.path(), before);
    EXPECT_EQ(power_cut::differences(record.replay(), power_cut::read_tree(scratch.path())),
              std::vector<std::string>{});
    // A state put in place keeps the inode of a file that stays, its bytes changed or not.
    const power_cut::Snapshot now = power_cut::take(scratch.path());
    if (!now.inodes.contains("keep")) continue;
    Tree changed = now.tree;
    changed.files["keep"] = "changed";
    power_cut::write_tree(scratch.path(), changed);
    EXPECT_EQ(power_cut::take(scratch.path()).inodes.at("keep"), now.inodes.at("keep"));
    EXPECT_EQ(power_cut::read_tree(scratch.path()), changed);
  }
}

}  // namespace
