// Level 10: a million blocks through each module, the format changing every
// few thousand; and a thousand loads and unloads of the plug-in.
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "host/plugin/import_hooks_win32.h"
#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr int32_t kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr int32_t kWidths[] = {8, 16, 24, 32};
// Mono and stereo, and blocks of up to 576 frames: a million of them are
// about as much audio as four hours of a player's, which a recording
// plug-in writes out whole.
constexpr int32_t kChannels[] = {1, 2};
constexpr int32_t kMostFrames = 576;
constexpr int64_t kFewestPerFormat = 2000, kMostPerFormat = 5000;
constexpr int64_t kMemorySlackBytes = 64 * 1024;
constexpr double kLeakBytesPerBlock = 1;

}  // namespace

void soakBlocks(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  Random random(ctx.seed ^ 0x50A4ull);
  BlockCaller caller(ctx);
  std::string error;
  int64_t formats = 0;
  std::vector<double> times;
  times.reserve(static_cast<size_t>(ctx.amounts.soakBlocks));
  // What it keeps allocated, from a tenth of the blocks on (its caches
  // are full by then): a byte a block is a leak.
  // Its patches go before the library does.
  std::optional<LiveAllocations> live(std::in_place, ctx.host.library());
  const bool counted = live->patchedEntries() > 0;
  int64_t liveFrom = 0, liveMiddle = 0, liveTo = 0, fromBlock = 0, middleBlock = 0;
  ctx.host.onAudioThread([&] {
    std::map<uint64_t, std::unique_ptr<BlockRoom>> rooms;
    std::vector<uint8_t> source;
    for (int64_t done = 0; done < ctx.amounts.soakBlocks && !caller.failed();) {
      const BlockFormat f{
          kRates[random.between(0, std::size(kRates) - 1)], kWidths[random.between(0, std::size(kWidths) - 1)],
          kChannels[random.between(0, std::size(kChannels) - 1)], static_cast<int32_t>(random.between(1, kMostFrames))};
      auto& room = rooms[f.bytes()];
      if (!room) {
        room = std::make_unique<BlockRoom>();
        if (!room->allocate(2 * f.bytes(), &error)) return;
      }
      // The same noise each block of a format: what is soaked is the
      // module, not the signal.
      source.resize(static_cast<size_t>(f.bytes()));
      fillSignal(source.data(), f, Signal::kNoise, 0, random);
      ++formats;
      const int64_t run = std::min(random.between(kFewestPerFormat, kMostPerFormat), ctx.amounts.soakBlocks - done);
      const std::string name = " (" + describe(f) + ", format " + std::to_string(formats) + ")";
      for (int64_t b = 0; b < run; ++b, ++done) {
        if (done == ctx.amounts.soakBlocks / 10) {
          liveFrom = live->liveBytes();
          fromBlock = done;
        }
        if (done == ctx.amounts.soakBlocks * 11 / 20) {
          liveMiddle = live->liveBytes();
          middleBlock = done;
        }
        std::memcpy(room->data(), source.data(), source.size());
        if (!caller.call(*room, f, "block " + std::to_string(done + 1) + name)) return;
        times.push_back(caller.microseconds());
      }
    }
    liveTo = live->liveBytes();
  });
  live.reset();
  if (!endBlocks(ctx, result, error, caller)) return;
  const Spread spread = spreadOf(times);
  result.figures["blocks"] = caller.calls();
  result.figures["formats"] = formats;
  result.figures["modify"] = spreadFigures(spread);
  const int64_t later = caller.calls() - fromBlock;
  const double perBlock = later > 0 ? static_cast<double>(liveTo - liveFrom) / static_cast<double>(later) : 0;
  // Growing in both halves of it: a one-time allocation grows one only.
  const auto rate = [](int64_t from, int64_t to, int64_t blocks) {
    return blocks > 0 ? static_cast<double>(to - from) / static_cast<double>(blocks) : 0.0;
  };
  const bool grows = rate(liveFrom, liveMiddle, middleBlock - fromBlock) >= kLeakBytesPerBlock &&
                     rate(liveMiddle, liveTo, caller.calls() - middleBlock) >= kLeakBytesPerBlock;
  result.figures["live_bytes_growth"] = liveTo - liveFrom;
  if (counted && grows) {
    result.verdict = Verdict::kFail;
    result.message = "it keeps " + fixed(perBlock, 2) + " more bytes allocated after each block (" +
                     std::to_string(liveTo - liveFrom) + " bytes over blocks " + std::to_string(fromBlock + 1) +
                     " to " + std::to_string(caller.calls()) + ", counted through its allocators): a leak";
    return;
  }
  result.message = std::to_string(caller.calls()) + " blocks in " + std::to_string(formats) +
                   " formats, ModifySamples " + describeSpread(spread);
}

void soakLoads(TestContext& ctx, TestResult& result) {
  // The first load sets up what the later ones reuse; the counts are taken after it.
  if (!loadPlugin(ctx, result)) return;
  ctx.host.unload();
  const int loads = ctx.amounts.soakLoads;
  const ProcessCounts before = countLeftovers(ctx.host);
  const int64_t start = nowTicks();
  for (int i = 0; i < loads; ++i) {
    if (!loadPlugin(ctx, result)) {
      result.message = "load " + std::to_string(i + 2) + ": " + result.message;
      return;
    }
    ctx.host.unload();
  }
  const double ms = microsecondsBetween(start, nowTicks()) / 1000;
  const ProcessCounts after = countLeftovers(ctx.host);
  const Growth growth = growthBetween(before, after);
  addGrowthFigures(result.figures, growth);
  result.figures["loads"] = loads;
  result.figures["ms_per_load"] = ms / loads;
  const std::string grown = describeGrowth(growth, kMemorySlackBytes);
  if (!grown.empty()) {
    result.verdict = Verdict::kFail;
    result.message = "left behind by " + std::to_string(loads) + " loads and unloads: " + grown +
                     " (per load: " + fixed(static_cast<double>(growth.handles) / loads, 2) + " handles, " +
                     fixed(static_cast<double>(growth.privateBytes) / loads / 1024, 1) + " KiB)";
    return;
  }
  result.message =
      std::to_string(loads) + " loads and unloads, " + duration(1000 * ms / loads) + " each: nothing left behind";
}

}  // namespace host::validate
