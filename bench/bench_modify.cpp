// Module 0's block attenuation against memcpy of the same bytes, on blocks
// a player hands over (576 stereo frames, cache-resident) and on 1 MiB.
// After the runs a table gives each width's throughput as a share of
// memcpy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "modules/attenuate/attenuate.h"
#include "samples/sample_word.h"

namespace {

constexpr int32_t kChannels = 2;

int32_t framesFor(int64_t bytes, int32_t bits) {
  return static_cast<int32_t>(bytes / (kChannels * samples::bytesPerSample(bits)));
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 random(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(random());
  return v;
}

// Repeated passes shrink the values in place, but every kernel's cost is
// independent of the values, and each word keeps its sign, so the data
// stays as unpredictable as at the start.
void BM_Attenuate(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t frames = state.range(1) == 0 ? 576 : framesFor(1 << 20, bits);
  const size_t bytes = static_cast<size_t>(samples::blockBytes(frames, bits, kChannels));
  std::vector<uint8_t> block = randomBytes(bytes);
  for (auto _ : state) {
    attenuate::attenuateBlock(block.data(), frames, bits, kChannels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t frames = state.range(1) == 0 ? 576 : framesFor(1 << 20, bits);
  const size_t bytes = static_cast<size_t>(samples::blockBytes(frames, bits, kChannels));
  std::vector<uint8_t> from = randomBytes(bytes), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// range(0): bits; range(1): 0 for a 576-frame block, 1 for 1 MiB.
void widths(benchmark::internal::Benchmark* b) {
  for (int size : {0, 1})
    for (int bits : {8, 16, 24, 32}) b->Args({bits, size});
}
BENCHMARK(BM_Attenuate)->Apply(widths);
BENCHMARK(BM_Memcpy)->Apply(widths);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto bytesPerSecond = run.counters.find("bytes_per_second");
      if (bytesPerSecond != run.counters.end()) rates_[run.benchmark_name()] = bytesPerSecond->second.value;
    }
  }

  void printRatios() const {
    std::printf(
        "\nattenuation throughput as a share of memcpy's (target: 16-bit >= 0.50 on 576-frame blocks,"
        " every width >= 0.25)\n");
    std::printf("%-6s %-16s %14s %14s %8s\n", "bits", "block", "attenuate GB/s", "memcpy GB/s", "ratio");
    for (int size : {0, 1}) {
      for (int bits : {8, 16, 24, 32}) {
        char attenuateName[64], memcpyName[64];
        std::snprintf(attenuateName, sizeof attenuateName, "BM_Attenuate/%d/%d", bits, size);
        std::snprintf(memcpyName, sizeof memcpyName, "BM_Memcpy/%d/%d", bits, size);
        const auto a = rates_.find(attenuateName), m = rates_.find(memcpyName);
        if (a == rates_.end() || m == rates_.end()) continue;
        std::printf("%-6d %-16s %14.2f %14.2f %8.2f\n", bits, size == 0 ? "576 x 2 frames" : "1 MiB", a->second / 1e9,
                    m->second / 1e9, a->second / m->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
