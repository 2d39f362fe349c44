// Module 1's measurement per block, natively: a 576-frame stereo 16-bit
// block through the level arithmetic and text (what MODIFY1 does besides
// taking its lock), next to a memcpy of the same 2304 bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "modules/rms/level.h"
#include "tests/cases/rms_cases.h"

namespace {

constexpr int32_t kFrames = 576;
constexpr int32_t kChannels = 2;

std::vector<uint8_t> block(int32_t bits) {
  return cases::LevelBlock{bits, kChannels, kFrames, {16384 << (bits > 16 ? bits - 16 : 0), -1234, 77, -32768}}.bytes();
}

void BM_MeasureBlock(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const auto bytes = block(bits);
  rms::Accumulators sums;
  rms::LevelText text;
  for (auto _ : state) {
    rms::measureBlock(bytes.data(), kFrames, bits, kChannels, sums, text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MeasureBlock)->Arg(16)->Arg(24)->Arg(32);

void BM_LevelTextOnly(benchmark::State& state) {
  double db = -6.020599913279624;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rms::formatLevelText(db));
    db -= 1e-9;
  }
}
BENCHMARK(BM_LevelTextOnly);

void BM_MemcpyBlock(benchmark::State& state) {
  const auto bytes = block(16);
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpyBlock);

}  // namespace

BENCHMARK_MAIN();
