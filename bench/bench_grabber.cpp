// Module 2's costs, natively on the real stdio layer: one MODIFY2 block next
// to a memcpy of the same bytes, and INIT2 against the number of captures
// already in the directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "modules/grabber/capture.h"

namespace {

namespace fs = std::filesystem;
using grabber::CapturePlace;
using grabber::CaptureSlot;

// 576 frames of 16-bit stereo, the player's usual block.
constexpr int32_t kFrames = 576, kBits = 16, kChannels = 2;
const int32_t kBlockBytes = grabber::captureBytes(kFrames, kBits, kChannels);
// A capture is restarted after this many blocks (about 9 MB) so the file
// stays small; the restart is not timed.
constexpr int64_t kBlocksPerCapture = 4096;

fs::path benchDir() {
  static const fs::path dir = [] {
    char name[] = "/tmp/bench-grabber-XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  return dir;
}

// What MODIFY2 does per block: the byte count, then one buffered write
// straight from the caller's block.
void BM_Modify2Block(benchmark::State& state) {
  const CapturePlace place{(benchDir() / "modify").string(), '/'};
  std::vector<uint8_t> block(static_cast<size_t>(kBlockBytes), 0x5A);
  CaptureSlot slot(grabber::stdioFileLayer());
  slot.start(place);
  int64_t blocks = 0;
  for (auto _ : state) {
    slot.append(block.data(), grabber::captureBytes(kFrames, kBits, kChannels));
    benchmark::ClobberMemory();
    if (++blocks % kBlocksPerCapture == 0) {
      state.PauseTiming();
      const std::string name = slot.name();
      slot.finish(kChannels, 44100, kBits);
      fs::remove(name);
      slot.start(place);
      state.ResumeTiming();
    }
  }
  const std::string name = slot.name();
  slot.finish(kChannels, 44100, kBits);
  fs::remove(name);
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}
BENCHMARK(BM_Modify2Block);

// The same through the stream into /dev/null: the stream, the lock and the
// 8192-byte flushes without a disk behind them.
class NullLayer : public grabber::FileLayer {
 public:
  bool createDirectory(const std::string&) override { return true; }
  bool readable(const std::string&) override { return false; }
  grabber::CreateResult createNew(const std::string&, std::unique_ptr<grabber::CaptureStream>* stream) override {
    std::FILE* f = std::fopen("/dev/null", "r+b");
    if (!f) return grabber::CreateResult::failed;
    *stream = grabber::adoptStdioStream(f);
    return grabber::CreateResult::created;
  }
};

void BM_Modify2BlockToDevNull(benchmark::State& state) {
  NullLayer layer;
  std::vector<uint8_t> block(static_cast<size_t>(kBlockBytes), 0x5A);
  CaptureSlot slot(layer);
  slot.start({"/dev", '/'});
  for (auto _ : state) {
    slot.append(block.data(), grabber::captureBytes(kFrames, kBits, kChannels));
    benchmark::ClobberMemory();
  }
  slot.finish(kChannels, 44100, kBits);
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}
BENCHMARK(BM_Modify2BlockToDevNull);

void BM_MemcpyBlock(benchmark::State& state) {
  std::vector<uint8_t> block(static_cast<size_t>(kBlockBytes), 0x5A), copy(block.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), block.data(), block.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBlockBytes);
}
BENCHMARK(BM_MemcpyBlock);

// INIT2 without its fixed 100 ms wait: the directory, the search over the
// captures present, the exclusive create and the placeholder header.
void BM_Init2(benchmark::State& state) {
  const int present = static_cast<int>(state.range(0));
  const fs::path dir = benchDir() / ("init-" + std::to_string(present));
  fs::create_directories(dir);
  for (int n = 1; n <= present; ++n) std::ofstream(dir / ("WAaudio" + std::to_string(n) + ".wav")) << "RIFF";
  const CapturePlace place{dir.string(), '/'};
  for (auto _ : state) {
    CaptureSlot slot(grabber::stdioFileLayer());
    const auto start = std::chrono::steady_clock::now();
    slot.start(place);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    const std::string name = slot.name();
    slot.finish(0, 0, 0);
    fs::remove(name);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Init2)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration (ns) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> nanoseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                          benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }
};

// The audio thread cares for the worst block more than for the average:
// each of `blocks` blocks timed on its own, into a file in /tmp.
void printWorstBlocks(int blocks) {
  const CapturePlace place{(benchDir() / "worst").string(), '/'};
  std::vector<uint8_t> block(static_cast<size_t>(kBlockBytes), 0x5A);
  std::vector<double> spent;
  spent.reserve(static_cast<size_t>(blocks));
  CaptureSlot slot(grabber::stdioFileLayer());
  slot.start(place);
  for (int i = 0; i < blocks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    slot.append(block.data(), grabber::captureBytes(kFrames, kBits, kChannels));
    spent.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const std::string name = slot.name();
  slot.finish(kChannels, 44100, kBits);
  fs::remove(name);
  std::sort(spent.begin(), spent.end());
  std::printf("MODIFY2 over %d blocks to a file: median %.2f us, 99.9%% %.2f us, worst %.2f us\n", blocks,
              spent[spent.size() / 2], spent[spent.size() * 999 / 1000], spent.back());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  const auto& t = recorder.nanoseconds;
  if (t.count("BM_Modify2Block") && t.count("BM_MemcpyBlock")) {
    std::printf(
        "\nMODIFY2, %d-byte block (576 frames, 16-bit stereo): %.1f ns to a file in /tmp, %.1f ns to /dev/null;"
        " memcpy of it: %.1f ns; ratios %.1f and %.1f\n",
        kBlockBytes, t.at("BM_Modify2Block"), t.at("BM_Modify2BlockToDevNull"), t.at("BM_MemcpyBlock"),
        t.at("BM_Modify2Block") / t.at("BM_MemcpyBlock"), t.at("BM_Modify2BlockToDevNull") / t.at("BM_MemcpyBlock"));
  }
  printWorstBlocks(100000);
  std::printf("\nINIT2 without its 100 ms wait:\n%18s  %12s  %20s\n", "captures present", "INIT2 (us)",
              "per capture (us)");
  for (int present : {1, 100, 1000}) {
    const std::string name = "BM_Init2/" + std::to_string(present) + "/manual_time";
    if (!t.count(name)) continue;
    std::printf("%18d  %12.1f  %20.2f\n", present, t.at(name) / 1e3, t.at(name) / 1e3 / present);
  }
  fs::remove_all(benchDir());
  return 0;
}
