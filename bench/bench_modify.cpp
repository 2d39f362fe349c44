// Module 0's block attenuation against memcpy of the same bytes, on blocks
// a player hands over (576 stereo frames, cache-resident) and on 1 MiB, for
// every set of kernels this processor can run. After the runs a table gives
// each one's throughput as a share of memcpy's.
//
// The benchmark library in Debian is built without NDEBUG and says so
// ("Library was built as DEBUG"). That only adds its own checks around
// each batch of iterations; the timed loop itself is inlined here and
// built with our flags. The table ends with the same two loops timed by
// hand with steady_clock, which agree with the library's figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
constexpr int kWidths[] = {8, 16, 24, 32};

int32_t framesFor(int64_t bytes, int32_t bits) {
  return static_cast<int32_t>(bytes / (kChannels * samples::bytesPerSample(bits)));
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 random(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(random());
  return v;
}

int32_t blockFrames(int64_t size, int32_t bits) { return size == 0 ? 576 : framesFor(1 << 20, bits); }

// Repeated passes shrink the values in place, but every kernel's cost is
// independent of the values, and each word keeps its sign, so the data
// stays as unpredictable as at the start.
void BM_Attenuate(benchmark::State& state) {
  const auto kernels = static_cast<attenuate::Kernels>(state.range(0));
  const int32_t bits = static_cast<int32_t>(state.range(1));
  const int32_t frames = blockFrames(state.range(2), bits);
  const size_t bytes = static_cast<size_t>(samples::blockBytes(frames, bits, kChannels));
  std::vector<uint8_t> block = randomBytes(bytes);
  for (auto _ : state) {
    attenuate::attenuateBlockWith(kernels, block.data(), frames, bits, kChannels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t frames = blockFrames(state.range(1), bits);
  const size_t bytes = static_cast<size_t>(samples::blockBytes(frames, bits, kChannels));
  std::vector<uint8_t> from = randomBytes(bytes), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Attenuate: kernels, bits, size (0: a 576-frame block, 1: 1 MiB).
void attenuateArgs(benchmark::internal::Benchmark* b) {
  for (const attenuate::Kernels k : attenuate::kAllKernels) {
    if (!attenuate::kernelsSupported(k)) continue;
    for (int size : {0, 1})
      for (int bits : kWidths) b->Args({static_cast<int>(k), bits, size});
  }
}
void memcpyArgs(benchmark::internal::Benchmark* b) {
  for (int size : {0, 1})
    for (int bits : kWidths) b->Args({bits, size});
}
BENCHMARK(BM_Attenuate)->Apply(attenuateArgs);
BENCHMARK(BM_Memcpy)->Apply(memcpyArgs);

// ns per call of fn, the median of 21 runs of 20000 calls.
template <class Fn>
double handTimed(const Fn& fn) {
  std::vector<double> runs;
  for (int r = 0; r < 21; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) fn();
    runs.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 20000);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto bytesPerSecond = run.counters.find("bytes_per_second");
      if (bytesPerSecond != run.counters.end()) rates_[run.benchmark_name()] = bytesPerSecond->second.value;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                  benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void printRatios() const {
    std::printf(
        "\nattenuation throughput as a share of memcpy's (targets on 576-frame blocks, in the DLL under Wine:"
        " 16-bit >= 1.0, 8, 24 and 32 bits >= 0.8)\n");
    std::printf("%-8s %-6s %-16s %10s %14s %14s %8s\n", "kernels", "bits", "block", "ns", "attenuate GB/s",
                "memcpy GB/s", "ratio");
    for (const attenuate::Kernels k : attenuate::kAllKernels) {
      for (int size : {0, 1}) {
        for (int bits : kWidths) {
          char attenuateName[64], memcpyName[64];
          std::snprintf(attenuateName, sizeof attenuateName, "BM_Attenuate/%d/%d/%d", static_cast<int>(k), bits, size);
          std::snprintf(memcpyName, sizeof memcpyName, "BM_Memcpy/%d/%d", bits, size);
          const auto a = rates_.find(attenuateName), m = rates_.find(memcpyName);
          if (a == rates_.end() || m == rates_.end()) continue;
          std::printf("%-8s %-6d %-16s %10.1f %14.2f %14.2f %8.2f\n", attenuate::kernelsName(k), bits,
                      size == 0 ? "576 x 2 frames" : "1 MiB", ns_.at(attenuateName), a->second / 1e9, m->second / 1e9,
                      a->second / m->second);
        }
      }
    }
  }

  // The library's figures for 16-bit blocks against the same loops timed
  // by hand.
  void printCrossCheck() const {
    const int32_t bits = 16, frames = 576;
    const size_t bytes = static_cast<size_t>(samples::blockBytes(frames, bits, kChannels));
    std::vector<uint8_t> block = randomBytes(bytes), from = randomBytes(bytes), to(bytes);
    const attenuate::Kernels k = attenuate::selectedKernels();
    const double attenuateNs = handTimed([&] {
      attenuate::attenuateBlockWith(k, block.data(), frames, bits, kChannels);
      benchmark::ClobberMemory();
    });
    const double memcpyNs = handTimed([&] {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    });
    char attenuateName[64];
    std::snprintf(attenuateName, sizeof attenuateName, "BM_Attenuate/%d/16/0", static_cast<int>(k));
    const auto a = ns_.find(attenuateName), m = ns_.find("BM_Memcpy/16/0");
    if (a == ns_.end() || m == ns_.end()) return;
    std::printf(
        "\ncross-check, 576-frame 16-bit block: attenuate (%s) %.1f ns by the library, %.1f ns by hand;"
        " memcpy %.1f ns by the library, %.1f ns by hand\n",
        attenuate::kernelsName(k), a->second, attenuateNs, m->second, memcpyNs);
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("kernels chosen on this processor: %s\n", attenuate::kernelsName(attenuate::selectedKernels()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  reporter.printCrossCheck();
  benchmark::Shutdown();
  return 0;
}
