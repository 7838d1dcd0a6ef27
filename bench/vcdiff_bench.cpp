// The VCDIFF encoder on a sparse source with changed ranges spread evenly over it, as a
// translation of textures leaves a data file: writes SOURCE (holes only), DELTA and, with
// --target, TARGET (the source with the changes, sparse too) into a folder, times the encoder
// into a sink that keeps nothing (best and median of --runs), and prints the delta's size. A plain
// program; bench/vcdiff.sh builds it and times xdelta3 on its files.
//   vcdiff_bench DIR [--source-mib N] [--changes N] [--change-kib N] [--window BYTES]
//                    [--runs N] [--target]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "patchkit/project/vcdiff.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Defaults for each flag; parse overwrites only the ones given. main scales source_mib and
// change_kib to bytes by shifts of 20 and 10.
struct Options {
  fs::path dir;
  std::uint64_t source_mib = 1024;
  std::uint64_t changes = 1000;
  std::uint64_t change_kib = 64;
  std::uint32_t window = kit::vcdiff::kWindowSize;
  // At least one run is needed: main reads times.front() and the middle element of times.
  int runs = 5;
  bool target = false;
};

// Exits with status 2, apart from fail's status 1, so no call site continues after it.
[[noreturn]] void usage() {
  (void)std::fputs(
      "usage: vcdiff_bench DIR [--source-mib N] [--changes N] [--change-kib N] [--window BYTES] "
      "[--runs N] [--target]\n",
      stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Reads the next argument as a decimal number and moves i past it. With no next argument,
    // usage exits. strtoull gives 0 for text without digits, so "--runs x" is then refused by the
    // check after the loop, while "--changes x" means no changes.
    const auto number = [&]() -> std::uint64_t {
      if (i + 1 >= argc) usage();
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (arg == "--source-mib") {
      options.source_mib = number();
    } else if (arg == "--changes") {
      options.changes = number();
    } else if (arg == "--change-kib") {
      options.change_kib = number();
    } else if (arg == "--window") {
      options.window = static_cast<std::uint32_t>(number());
    } else if (arg == "--runs") {
      options.runs = static_cast<int>(number());
    } else if (arg == "--target") {
      options.target = true;
    } else if (options.dir.empty() && !arg.starts_with("--")) {
      options.dir = arg;
    } else {
      usage();
    }
  }
  if (options.dir.empty() || options.runs < 1 || options.window == 0) usage();
  return options;
}

[[noreturn]] void fail(const std::string& what) {
  (void)std::fprintf(stderr, "vcdiff_bench: %s\n", what.c_str());
  std::exit(1);
}

// A file of `size` bytes, all holes.
void write_sparse(const fs::path& path, std::uint64_t size) {
  // The stream's truncation empties an existing file, so no old bytes survive the resize that
  // follows.
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(path, size);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  fs::create_directories(options.dir);
  // With the defaults: 1024 << 20 = 1,073,741,824 source bytes, 64 << 10 = 65,536 bytes per
  // change, and a spacing of 1,073,741,824 / 1000 = 1,073,741 bytes.
  const std::uint64_t source_size = options.source_mib << 20;
  const std::uint64_t change_size = options.change_kib << 10;
  const std::uint64_t spacing = options.changes == 0 ? 0 : source_size / options.changes;
  // Each change has to fit in its own slot of spacing bytes. The check is skipped for zero
  // changes, where the spacing is 0.
  if (change_size > spacing && options.changes != 0) fail("the changes do not fit the source");

  // One buffer holds all the change bytes and each change takes a slice of it. The fixed seed
  // makes every invocation encode the same bytes. The spans point into this vector, so it must
  // outlive changes.
  std::vector<std::uint8_t> bytes(options.changes * change_size);
  std::mt19937_64 random(38);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  std::vector<kit::vcdiff::Change> changes;
  changes.reserve(options.changes);
  for (std::uint64_t i = 0; i < options.changes; ++i) {
    // Centres each change in its slot. With the defaults, (1,073,741 - 65,536) / 2 = 504,102, so
    // change 0 starts at 504,102 and change 1 at 1,573,843.
    changes.push_back({i * spacing + (spacing - change_size) / 2,
                       std::span(bytes).subspan(i * change_size, change_size)});
  }

  write_sparse(options.dir / "source", source_size);
  if (options.target) {
    // The target starts as a sparse file of the source's size. Only the changed ranges are
    // written, so the rest stays holes.
    write_sparse(options.dir / "target", source_size);
    std::fstream target(options.dir / "target", std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& change : changes) {
      target.seekp(static_cast<std::streamoff>(change.position));
      target.write(reinterpret_cast<const char*>(change.bytes.data()),
                   static_cast<std::streamsize>(change.bytes.size()));
    }
    // A failed seek or write leaves the stream in a failed state, so this one flush check also
    // reports those failures.
    if (!target.flush()) fail("cannot write " + (options.dir / "target").string());
  }

  std::vector<double> times;
  std::uint64_t delta_size = 0;
  // Adds up the sizes and keeps no bytes, so the timed runs measure encoding without file I/O.
  // delta_size is reset before each run.
  const kit::vcdiff::Sink count = [&delta_size](std::span<const std::uint8_t> part) {
    delta_size += part.size();
    return std::error_code{};
  };
  for (int run = 0; run < options.runs; ++run) {
    delta_size = 0;
    const auto start = Clock::now();
    // The same size is given twice, matching the target built above, which keeps the source's
    // size. A nonzero error code means failure.
    if (kit::vcdiff::write_delta(source_size, source_size, changes, count, options.window)) {
      fail("the encoder failed");
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The delta file comes from one more encoding pass, outside the timing.
  std::ofstream delta(options.dir / "delta", std::ios::binary | std::ios::trunc);
  const kit::vcdiff::Sink file = [&delta](std::span<const std::uint8_t> part) {
    delta.write(reinterpret_cast<const char*>(part.data()),
                static_cast<std::streamsize>(part.size()));
    // Once the stream has failed, every later part returns io_error, and write_delta then reports
    // failure.
    return delta ? std::error_code{} : std::make_error_code(std::errc::io_error);
  };
  if (kit::vcdiff::write_delta(source_size, source_size, changes, file, options.window) ||
      !delta.flush()) {
    fail("cannot write " + (options.dir / "delta").string());
  }

  // After sorting, front() is the best time and times[size / 2] is the median. With 5 runs that is
  // index 2; with an even count it is the upper of the two middle values.
  std::sort(times.begin(), times.end());
  // The delta size is from the last timed run. The changed bytes are changes × change_size, the
  // length of the buffer.
  std::printf(
      "source %llu MiB, %llu changes of %llu KiB, windows of %u bytes\n"
      "encode (into memory): best %.1f ms, median %.1f ms of %d runs\n"
      "delta: %llu bytes (changed bytes: %llu)\n",
      static_cast<unsigned long long>(options.source_mib),
      static_cast<unsigned long long>(options.changes),
      static_cast<unsigned long long>(options.change_kib), options.window, times.front(),
      times[times.size() / 2], options.runs, static_cast<unsigned long long>(delta_size),
      static_cast<unsigned long long>(bytes.size()));
  return 0;
}
