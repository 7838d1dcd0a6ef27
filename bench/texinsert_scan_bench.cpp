// The texture record scan over 256 MiB buffers, beside memchr over the same buffers in the same
// run. Targets: the scan over random bytes at no less than half of memchr's full-pass
// throughput, and at no less than 1 GB/s over the adversarial buffer (every byte 'm').
//
// Buffers:
//   random       pseudo-random bytes with no zero byte, so that memchr for 0 makes one full pass
//   adversarial  every byte 'm', the magic's first letter
//   dense        "mtib" every 4 bytes (a candidate at every fourth position, none a record)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "texinsert/insertion_plan.h"
#include "texinsert/magic_search.h"
#include "texinsert/texture_record.h"

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;
// A texture folder that does not exist: a record found by chance would find no DDS file.
const std::string kBase = "texinsert-bench-no-such-folder";

struct Buffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint8_t* data() const { return bytes.get(); }
};

const Buffer& random_buffer() {
  static const Buffer buffer = [] {
    Buffer b{std::make_unique<std::uint8_t[]>(kSize)};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < kSize; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(b.data() + i, &state, 8);
    }
    for (std::size_t i = 0; i < kSize; ++i) {
      if (b.data()[i] == 0) b.data()[i] = 1;
    }
    return b;
  }();
  return buffer;
}

const Buffer& filled_buffer(const char* unit) {
  static std::map<std::string, Buffer> buffers;
  Buffer& b = buffers[unit];
  if (!b.bytes) {
    b.bytes = std::make_unique<std::uint8_t[]>(kSize);
    const std::size_t length = std::strlen(unit);
    for (std::size_t i = 0; i < kSize; ++i)
      b.data()[i] = static_cast<std::uint8_t>(unit[i % length]);
  }
  return b;
}

const Buffer& buffer_named(const std::string& name) {
  if (name == "random") return random_buffer();
  if (name == "adversarial") return filled_buffer("m");
  return filled_buffer("mtib");
}

void bytes_done(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kSize));
}

// The scan's planning step with a source that has no new bytes for any record.
class NoNewBytes : public texinsert::PixelSource {
 public:
  bool find(const texinsert::TextureRecord&, const std::string&) override { return false; }
  std::string refusal(const texinsert::TextureRecord&) override { return {}; }
  std::string read(const texinsert::TextureRecord&, std::span<std::uint8_t>) override { return {}; }
};

void BM_Scan(benchmark::State& state, const std::string& name) {
  std::uint8_t* view = buffer_named(name).data();
  NoNewBytes source;
  for (auto _ : state) {
    benchmark::DoNotOptimize(texinsert::plan_insertions(view, kSize, kBase, source));
    benchmark::ClobberMemory();
  }
  bytes_done(state);
}

// Every candidate of one search implementation, as the scan would visit them.
using Search = std::uint64_t (*)(const std::uint8_t*, std::uint64_t, std::uint64_t);
void candidates(benchmark::State& state, Search search, const std::string& name) {
  const std::uint8_t* view = buffer_named(name).data();
  const std::uint64_t end = kSize - texinsert::kScanTail + 1;
  for (auto _ : state) {
    std::uint64_t count = 0;
    for (std::uint64_t p = search(view, 0, end); p < end; p = search(view, p + 1, end)) ++count;
    benchmark::DoNotOptimize(count);
  }
  bytes_done(state);
}
void BM_Words(benchmark::State& state, const std::string& name) {
  candidates(state, texinsert::find_magic<texinsert::block_mask_words>, name);
}
void BM_Bytewise(benchmark::State& state, const std::string& name) {
  candidates(state, texinsert::find_magic_bytewise, name);
}

// One memchr call over the whole buffer for a byte that is not there.
void BM_MemchrFullPass(benchmark::State& state, const std::string& name) {
  const std::uint8_t* view = buffer_named(name).data();
  for (auto _ : state) {
    const void* found = std::memchr(view, 0, kSize);
    benchmark::DoNotOptimize(found);
  }
  bytes_done(state);
}

// memchr skipping from one 'm' to the next over the whole buffer.
void BM_MemchrEveryM(benchmark::State& state, const std::string& name) {
  const std::uint8_t* view = buffer_named(name).data();
  for (auto _ : state) {
    std::uint64_t count = 0;
    const std::uint8_t* p = view;
    const std::uint8_t* const stop = view + kSize;
    while (const void* found = std::memchr(p, 'm', static_cast<std::size_t>(stop - p))) {
      ++count;
      p = static_cast<const std::uint8_t*>(found) + 1;
    }
    benchmark::DoNotOptimize(count);
  }
  bytes_done(state);
}

BENCHMARK_CAPTURE(BM_Scan, random, std::string("random"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemchrFullPass, random, std::string("random"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemchrEveryM, random, std::string("random"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, adversarial, std::string("adversarial"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemchrFullPass, adversarial, std::string("adversarial"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, dense, std::string("dense"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Words, random, std::string("random"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Words, adversarial, std::string("adversarial"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bytewise, random, std::string("random"))->Unit(benchmark::kMillisecond);

// The console report, with the rates kept for the summary against the targets.
// With --benchmark_repetitions the mean of the repetitions is kept.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates_[run.run_name.str()] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double gb = 1e9;  // the summary counts 10^9 bytes; the table above counts 2^30 (G/s)
  const double scan_random = reporter.rate("BM_Scan/random");
  const double memchr_random = reporter.rate("BM_MemchrFullPass/random");
  const double scan_adversarial = reporter.rate("BM_Scan/adversarial");
  if (scan_random > 0 && memchr_random > 0) {
    const double ratio = scan_random / memchr_random;
    std::printf(
        "\nscan, random bytes:      %6.2f GB/s = %.2f x memchr's full pass (%.2f GB/s); "
        "target >= 0.50: %s\n",
        scan_random / gb, ratio, memchr_random / gb, ratio >= 0.5 ? "met" : "NOT MET");
  }
  if (scan_adversarial > 0) {
    std::printf("scan, every byte 'm':    %6.2f GB/s; target >= 1 GB/s: %s\n",
                scan_adversarial / gb, scan_adversarial >= gb ? "met" : "NOT MET");
  }
  return 0;
}
