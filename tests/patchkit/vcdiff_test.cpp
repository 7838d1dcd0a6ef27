// The VCDIFF encoder against the patcher players have: every delta is decoded by xdelta3 with the
// source beside it, and what it gives is compared byte for byte with the source with the changes
// applied. xdelta3's output is read through a pipe (`-c`) rather than from a file, so that a case
// of several GiB costs no disk and no memory.
#include "patchkit/project/vcdiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace vcdiff = kit::vcdiff;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kGiB = 1u << 30;

struct Edit {
  std::uint64_t position = 0;
  std::string bytes;
};

bool have_xdelta3() {
  return std::system("command -v xdelta3 >/dev/null 2>&1") == 0;
}
constexpr const char* kNoXdelta3 = "xdelta3 is not installed (bash tools/deps.sh installs it)";

std::vector<vcdiff::Change> as_changes(const std::vector<Edit>& edits) {
  std::vector<vcdiff::Change> changes;
  changes.reserve(edits.size());
  for (const Edit& edit : edits) {
    changes.push_back(
        {edit.position,
         {reinterpret_cast<const std::uint8_t*>(edit.bytes.data()), edit.bytes.size()}});
  }
  return changes;
}

// Encodes into the file `delta`; the encoder's result.
std::error_code encode(const fs::path& delta, std::uint64_t source_size, std::uint64_t target_size,
                       const std::vector<Edit>& edits, std::uint32_t window) {
  std::ofstream out(delta, std::ios::binary | std::ios::trunc);
  const vcdiff::Sink sink = [&out](std::span<const std::uint8_t> bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out ? std::error_code{} : std::make_error_code(std::errc::io_error);
  };
  const auto changes = as_changes(edits);
  std::error_code failed = vcdiff::write_delta(source_size, target_size, changes, sink, window);
  out.close();
  if (!failed && !out) failed = std::make_error_code(std::errc::io_error);
  return failed;
}

// The target a piece at a time: the source file's bytes (zeros past its end) with the edits on.
class ExpectedTarget {
 public:
  ExpectedTarget(const fs::path& source, std::uint64_t source_size, const std::vector<Edit>& edits)
      : source_(source, std::ios::binary), source_size_(source_size), edits_(edits) {}

  // The `count` bytes from `position` on, valid until the next call; positions only go forward.
  std::string_view next(std::uint64_t position, std::size_t count) {
    // One buffer for every piece: a new one each time costs a page fault per page.
    bytes_.assign(count, '\0');
    std::string& bytes = bytes_;
    if (position < source_size_) {
      const auto from_source =
          static_cast<std::streamsize>(std::min<std::uint64_t>(count, source_size_ - position));
      source_.read(bytes.data(), from_source);
      if (source_.gcount() != from_source) ADD_FAILURE() << "the source is shorter than said";
    }
    while (edit_ < edits_.size() &&
           edits_[edit_].position + edits_[edit_].bytes.size() <= position) {
      ++edit_;
    }
    for (std::size_t i = edit_; i < edits_.size() && edits_[i].position < position + count; ++i) {
      const Edit& edit = edits_[i];
      const std::uint64_t from = std::max(edit.position, position);
      const std::uint64_t to = std::min(edit.position + edit.bytes.size(), position + count);
      for (std::uint64_t at = from; at < to; ++at) {
        bytes[at - position] = edit.bytes[at - edit.position];
      }
    }
    return bytes;
  }

 private:
  std::string bytes_;
  std::ifstream source_;
  std::uint64_t source_size_;
  const std::vector<Edit>& edits_;
  std::size_t edit_ = 0;
};

// Decodes `delta` against `source` with xdelta3 and compares what it gives with the target;
// failures name the first byte that differs.
void expect_xdelta3_gives_target(const fs::path& source, std::uint64_t source_size,
                                 const fs::path& delta, std::uint64_t target_size,
                                 const std::vector<Edit>& edits) {
  const fs::path errors = delta.string() + ".err";
  const std::string command = "xdelta3 -d -c -s '" + source.string() + "' '" + delta.string() +
                              "' 2>'" + errors.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  ExpectedTarget expected(source, source_size, edits);
  std::vector<char> buffer(4 * kMiB);
  std::uint64_t position = 0;
  bool differs = false;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    if (differs) continue;  // read on, so that xdelta3 is not left blocked
    const std::size_t expected_count = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, target_size - std::min(position, target_size)));
    const std::string_view want = expected.next(position, expected_count);
    const auto [mine, theirs] = std::mismatch(want.begin(), want.end(), buffer.begin());
    if (mine != want.end()) {
      ADD_FAILURE() << "xdelta3 gives a different byte at " << position + (mine - want.begin());
      differs = true;
    } else if (expected_count < n) {
      ADD_FAILURE() << "xdelta3 gives more than the target's " << target_size << " bytes";
      differs = true;
    }
    position += n;
  }
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << ": " << e2e::read_file(errors);
  if (!differs) {
    EXPECT_EQ(position, target_size) << "bytes xdelta3 gives";
  }
}

// A source file of `size` bytes: a pattern, or holes (sparse on disk) with a few marked stretches,
// so that a COPY from the wrong place shows even there.
void write_source(const fs::path& path, std::uint64_t size, bool sparse) {
  if (!sparse) {
    e2e::write_file(path, e2e::pattern_bytes(static_cast<std::size_t>(size), 7));
    return;
  }
  e2e::write_file(path, "");
  fs::resize_file(path, size);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  for (std::uint64_t at = 4096; at + 4096 <= size; at += 256 * kMiB) {
    file.seekp(static_cast<std::streamoff>(at));
    file << e2e::pattern_bytes(4096, static_cast<std::uint32_t>(at >> 20));
  }
  ASSERT_TRUE(file.flush()) << path;
}

struct Case {
  const char* name;
  std::uint64_t source_size;
  std::uint64_t target_size;
  std::vector<Edit> edits;
  std::uint32_t window = vcdiff::kWindowSize;
  bool sparse = false;
  std::uint64_t most = 0;  // when set, the most bytes the delta may take
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::vector<Edit> small_edits(std::uint64_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Edit> edits;
  for (std::uint64_t at = 1 + random() % 8; at < size;) {
    const std::uint64_t length = std::min<std::uint64_t>(1 + random() % 8, size - at);
    edits.push_back({at, e2e::pattern_bytes(static_cast<std::size_t>(length), seed + at)});
    at += length + 1 + random() % 10;  // gaps of 1 to 10: COPYs shorter than the table's 4 too
  }
  return edits;
}

// A repeat long enough for a RUN between bytes that are not, and one that ends a change.
std::string repeats() {
  return "head" + std::string(100'000, 'A') + "mid" + std::string(5, 'B') + "tail" +
         std::string(40, '\0');
}

std::vector<Case> cases() {
  const std::uint64_t window = vcdiff::kWindowSize;
  return {
      {"no changes", 100'000, 100'000, {}},
      {"one byte at the start", 100'000, 100'000, {{0, "x"}}},
      {"one byte at the end", 100'000, 100'000, {{99'999, "x"}}},
      {"many small changes", 65'536, 65'536, small_edits(65'536, 3)},
      {"a change that grows the file, zeros after it",
       10'000,
       20'000,
       {{9'000, e2e::pattern_bytes(4'000, 5)}, {19'999, "z"}}},
      {"a change across two window boundaries",
       3 * window + 100,
       3 * window + 100,
       {{window - 10, e2e::pattern_bytes(static_cast<std::size_t>(window + 20), 9)},
        {3 * window + 99, "e"}}},
      {"repeated bytes",
       300'000,
       300'000,
       {{1'000, repeats()}, {200'000, std::string(64, 'C')}},
       vcdiff::kWindowSize,
       false,
       200},
      {"repeated bytes past the source's end",
       1'000,
       300'000,
       {{500, repeats()}},
       vcdiff::kWindowSize,
       false,
       200},
      {"an empty source", 0, 5'000, {{100, "new"}}},
      {"an empty source and target", 0, 0, {}},
      // The source's marks at 4096 and at 4 GiB + 4096 differ, so a position cut to 32 bits
      // shows.
      {"a sparse file past 4 GiB, grown",
       4 * kGiB + 20 * kMiB,
       4 * kGiB + 23 * kMiB,
       {{4 * kGiB - 5, e2e::pattern_bytes(10, 11)},
        {4 * kGiB + 4096 + 100, "past 4 GiB"},
        {4 * kGiB + 20 * kMiB - 2, e2e::pattern_bytes(static_cast<std::size_t>(kMiB), 13)},
        {4 * kGiB + 23 * kMiB - 1, "!"}},
       vcdiff::kWindowSize,
       true},
  };
}

class XdeltaDecodes : public testing::TestWithParam<Case> {};

TEST_P(XdeltaDecodes, TheSourceIntoTheTarget) {
  if (!have_xdelta3()) GTEST_SKIP() << kNoXdelta3;
  const Case& c = GetParam();
  e2e::ScratchDir dir;
  write_source(dir / "source", c.source_size, c.sparse);
  ASSERT_FALSE(encode(dir / "delta", c.source_size, c.target_size, c.edits, c.window));
  expect_xdelta3_gives_target(dir / "source", c.source_size, dir / "delta", c.target_size, c.edits);
  // Unchanged bytes go by reference: the delta holds the changed bytes and a few bytes of
  // instructions per change and window.
  std::uint64_t changed = 0;
  for (const Edit& edit : c.edits) changed += edit.bytes.size();
  const std::uint64_t windows =
      std::max<std::uint64_t>(1, (c.target_size + c.window - 1) / c.window);
  EXPECT_LE(fs::file_size(dir / "delta"), 5 + changed + 24 * c.edits.size() + 48 * windows);
  if (c.most != 0) {
    EXPECT_LE(fs::file_size(dir / "delta"), c.most) << "repeats are RUNs";
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Vcdiff, XdeltaDecodes, testing::ValuesIn(cases()), case_name);

// Random sources, targets and changes with small windows, so that changes, runs and COPYs of every
// length meet window boundaries anywhere.
TEST(Vcdiff, RandomChangesDecodeToTheirTargets) {
  if (!have_xdelta3()) GTEST_SKIP() << kNoXdelta3;
  std::mt19937 random(20240538);
  e2e::ScratchDir dir;
  for (int round = 0; round < 150; ++round) {
    const std::uint64_t source_size = random() % 20'000;
    const std::uint64_t target_size = source_size + (random() % 3 == 0 ? random() % 5'000 : 0);
    const std::uint32_t window = random() % 2 == 0 ? 1 + random() % 3'000 : vcdiff::kWindowSize;
    std::vector<Edit> edits;
    for (std::uint64_t at = random() % 64; at < target_size;) {
      const std::uint64_t length = std::min<std::uint64_t>(1 + random() % 60, target_size - at);
      std::string bytes(static_cast<std::size_t>(length), '\0');
      // A small alphabet now and then, for repeats long and short.
      const unsigned alphabet = random() % 3 == 0 ? 2 : 256;
      for (char& b : bytes) b = static_cast<char>(random() % alphabet);
      if (alphabet == 2 && random() % 2 == 0) std::fill(bytes.begin(), bytes.end(), 'r');
      edits.push_back({at, std::move(bytes)});
      at += length + (random() % 4 == 0 ? random() % 2'000 : random() % 12);
    }
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ": source " << source_size << ", target " << target_size
                 << ", window " << window << ", " << edits.size() << " changes");
    e2e::write_file(dir / "source", e2e::pattern_bytes(static_cast<std::size_t>(source_size),
                                                       static_cast<std::uint32_t>(round)));
    ASSERT_FALSE(encode(dir / "delta", source_size, target_size, edits, window));
    expect_xdelta3_gives_target(dir / "source", source_size, dir / "delta", target_size, edits);
    if (HasFailure()) break;
  }
}

TEST(Vcdiff, RefusesChangesThatDoNotDescribeATargetBeforeWritingAnything) {
  struct Bad {
    const char* what;
    std::uint64_t source_size;
    std::uint64_t target_size;
    std::vector<Edit> edits;
  };
  const std::vector<Bad> bad{
      {"out of order", 100, 100, {{50, "b"}, {10, "a"}}},
      {"overlapping", 100, 100, {{10, "abc"}, {12, "d"}}},
      {"past the target's end", 100, 100, {{98, "abc"}}},
      {"starting past the target's end", 100, 100, {{UINT64_MAX, "a"}}},
      {"a target shorter than the source", 100, 99, {}},
  };
  for (const Bad& b : bad) {
    int calls = 0;
    const vcdiff::Sink sink = [&calls](std::span<const std::uint8_t>) {
      ++calls;
      return std::error_code{};
    };
    const auto changes = as_changes(b.edits);
    EXPECT_EQ(vcdiff::write_delta(b.source_size, b.target_size, changes, sink),
              std::errc::invalid_argument)
        << b.what;
    EXPECT_EQ(calls, 0) << b.what;
  }
}

TEST(Vcdiff, ASinkFailureStopsTheEncoderAndIsReturned) {
  const std::string bytes = e2e::pattern_bytes(1'000, 1);
  const std::vector<Edit> edits{{10, bytes}, {5'000, bytes}};
  const auto changes = as_changes(edits);
  int calls = 0;
  const vcdiff::Sink sink = [&calls](std::span<const std::uint8_t>) {
    return ++calls == 3 ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
  };
  EXPECT_EQ(vcdiff::write_delta(10'000, 10'000, changes, sink, 4'096),
            std::errc::no_space_on_device);
  EXPECT_EQ(calls, 3);
}

}  // namespace
