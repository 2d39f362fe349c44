// Levels 2 and 5: a module's life once, and many times over.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/plugin/heap_check_win32.h"
#include "host/plugin/import_hooks_win32.h"
#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {

void lifecycleOnce(TestContext& ctx, TestResult& result) {
  if (!loadPlugin(ctx, result)) return;
  DspHost& host = ctx.host;
  host.takeMessageBoxes();
  host.takeWindows();
  json::Value seen = json::Value::array();
  std::string text;
  auto step = [&](const char* name, const Timed& call) {
    host.settle();
    const std::string sightings = takeSightings(host, name, seen);
    text += (text.empty() ? "" : "; ") + std::string(name) + " " + duration(call.microseconds);
    if (!sightings.empty()) text += " (" + sightings + ")";
  };

  const Timed init = callInit(ctx, host.mainWindow());
  result.figures["init_ms"] = init.microseconds / 1000;
  if (!init.ok) {
    failCall(result, kInit, init);
    host.settle();
    const std::string sightings = takeSightings(host, "Init", seen);
    if (!sightings.empty()) result.message += " (" + sightings + ")";
    result.figures["seen"] = seen;
    host.unload();
    return;
  }
  step("Init", init);
  if (ctx.usable(kConfig)) {
    const Timed config = callConfig(ctx);
    result.figures["config_ms"] = config.microseconds / 1000;
    if (!config.ok) {
      failCall(result, kConfig, config);
      host.settle();
      (void)host.quit(ctx.module);
      host.unload();
      return;
    }
    step("Config", config);
  } else {
    text += "; Config not called: it " + ctx.unusable(kConfig);
  }
  const Timed quit = callQuit(ctx);
  result.figures["quit_ms"] = quit.microseconds / 1000;
  if (!quit.ok) {
    failCall(result, kQuit, quit);
    host.unload();
    return;
  }
  step("Quit", quit);
  host.unload();
  result.figures["seen"] = seen;
  result.message = text;
}

}  // namespace host::validate

namespace host::validate {
namespace {

constexpr BlockFormat kCycleFormat{44100, 16, 2, 576};
constexpr int kBlocksPerCycle = 5;
// Real hosts end a stop that takes longer.
constexpr double kLongestQuitMs = 1000;
// Heaps grow in steps; less than this is not a leak of ours to find.
constexpr int64_t kMemorySlackBytes = 64 * 1024;
// What Init and Quit keep allocated a cycle, counted through the plug-in's
// allocators, in both halves of the cycles, that makes a leak.
constexpr double kLeakBytesPerCycle = 8;

// One load's worth of Init/Quit cycles with audio, then FreeLibrary and the
// watch after it.
struct LoadRun {
  int cycles = 0;
  double longestQuitMs = 0;
  std::set<DWORD> leftAfterQuit;  // threads of the plug-in still there after a Quit
  bool madeThreads = false;       // a thread of the plug-in's ran during a cycle
  UnloadOutcome unload;
  // What each cycle left allocated through the plug-in's allocators, apart
  // from what its blocks did (those are realtime.calls' to judge); empty
  // where it imports no allocator.
  std::vector<int64_t> keptByCycle;
};

bool runLoad(TestContext& ctx, TestResult& result, BlockRoom& room, int cycles, LoadRun& run) {
  const std::set<DWORD> hostThreads = threadsOfThisProcess();
  if (!loadPlugin(ctx, result)) return false;
  const bool audio = ctx.usable(kModify);
  BlockCaller caller(ctx);
  Random noise(ctx.seed);
  // What it keeps allocated: the heap guard's count where it stands in for
  // the allocators (a count of our own over it would hide where in the
  // image each block was allocated), or a count through the imports. Its
  // patches go before the library does.
  std::optional<LiveAllocations> live;
  if (!guardedLiveBytes()) {
    live.emplace(ctx.host.library());
    if (live->patchedEntries() == 0) live.reset();
  }
  const auto liveBytes = [&]() -> std::optional<int64_t> {
    if (live) return live->liveBytes();
    return guardedLiveBytes();
  };
  const auto unload = [&] {
    live.reset();
    ctx.host.unload();
  };
  for (int c = 0; c < cycles; ++c) {
    const std::set<DWORD> before = threadsOfThisProcess();
    const std::optional<int64_t> liveBeforeInit = liveBytes();
    const Timed init = callInit(ctx, ctx.host.mainWindow());
    if (!init.ok) {
      failCall(result, kInit, init);
      unload();
      return false;
    }
    const std::optional<int64_t> liveBeforeBlocks = liveBytes();
    for (const DWORD t : threadsOfThisProcess()) run.madeThreads |= !before.count(t);
    if (audio) {
      ctx.host.onAudioThread([&] {
        for (int b = 0; b < kBlocksPerCycle && !caller.failed(); ++b) {
          fillSignal(room.data(), kCycleFormat, Signal::kSine, b * kCycleFormat.frames, noise);
          caller.call(room, kCycleFormat,
                      "block " + std::to_string(b + 1) + " of cycle " + std::to_string(c + 1) + " (" +
                          describe(kCycleFormat) + ", sine)");
        }
      });
    }
    const std::optional<int64_t> liveAfterBlocks = liveBytes();
    // A box a thread of the plug-in shows is owned by the main window, and
    // Quit may wait for that thread: it must be answered first.
    ctx.host.settle();
    const Timed quit = callQuit(ctx);
    run.longestQuitMs = std::max(run.longestQuitMs, quit.microseconds / 1000);
    // Nothing the plug-in showed is kept from one cycle to the next.
    ctx.host.takeMessageBoxes();
    ctx.host.takeWindows();
    ctx.host.takeQueries();
    if (caller.failed()) {
      caller.report(result);
      unload();
      return false;
    }
    if (!quit.ok) {
      failCall(result, kQuit, quit);
      unload();
      return false;
    }
    if (const std::optional<int64_t> liveAfterQuit = liveBytes(); liveAfterQuit && liveBeforeInit)
      run.keptByCycle.push_back(*liveAfterQuit - *liveBeforeInit - (*liveAfterBlocks - *liveBeforeBlocks));
    for (const DWORD t : threadsOfThisProcess()) {
      if (!before.count(t)) run.leftAfterQuit.insert(t);
    }
    ++run.cycles;
  }
  UnloadWatch watch(imageOf(ctx.host), hostThreads);
  unload();
  run.unload = watchUnload(watch, run.leftAfterQuit, ctx.timeoutMs);
  return true;
}

}  // namespace

void lifecycleCycles(TestContext& ctx, TestResult& result) {
  BlockRoom room;
  std::string error;
  if (!room.allocate(2 * kCycleFormat.bytes(), &error)) {
    result.verdict = Verdict::kFail;
    result.message = "the host could not make room for a block: " + error;
    return;
  }
  // The first load in a process sets up what later ones reuse (the
  // runtime's per-thread data, the heap): it is the baseline.
  LoadRun first, second;
  if (!runLoad(ctx, result, room, 1, first)) return;
  const ProcessCounts before = countLeftovers(ctx.host);
  if (!runLoad(ctx, result, room, ctx.amounts.cycles, second)) return;
  const ProcessCounts after = countLeftovers(ctx.host);
  const Growth growth = growthBetween(before, after);

  const double longestQuit = std::max(first.longestQuitMs, second.longestQuitMs);
  // Both loads' unloads, judged as one.
  UnloadOutcome unload = second.unload;
  unload.strays.insert(unload.strays.begin(), first.unload.strays.begin(), first.unload.strays.end());
  unload.unmapped = first.unload.unmapped && second.unload.unmapped;
  unload.mappedMs = std::max(first.unload.mappedMs, second.unload.mappedMs);
  std::set<DWORD> left = first.leftAfterQuit;
  left.insert(second.leftAfterQuit.begin(), second.leftAfterQuit.end());

  result.figures["cycles"] = second.cycles + first.cycles;
  result.figures["audio"] = ctx.usable(kModify);
  result.figures["longest_quit_ms"] = longestQuit;
  result.figures["mapped_after_unload_ms"] = unload.mappedMs;
  result.figures["threads_left_after_quit"] = second.leftAfterQuit.size();
  addGrowthFigures(result.figures, growth);
  json::Value s = json::Value::array();
  for (const std::string& t : unload.strays) s.push(t);
  result.figures["strays"] = s;

  std::vector<std::string> failures, warnings;
  judgeUnload(left, unload, failures, warnings);
  // Each thread of the plug-in's costs its stack, which Wine keeps for the
  // next thread, as many as ran at once (a thread that ends as the next
  // cycle's starts makes it two): memory is judged only where none ran.
  // What the plug-in keeps allocated is counted exactly by realtime.calls.
  const bool threads = first.madeThreads || second.madeThreads || !second.leftAfterQuit.empty() ||
                       !first.leftAfterQuit.empty();
  const int64_t slack = threads ? INT64_MAX : kMemorySlackBytes;
  const std::string grown = describeGrowth(growth, slack);
  if (!grown.empty())
    failures.push_back("left behind by " + plural(ctx.amounts.cycles, "Init/Quit cycle", "Init/Quit cycles") +
                       " and a load and unload: " + grown);
  // Kept in both halves of the cycles after the first (which may set up
  // what the later ones reuse): what Init allocates, Quit does not free.
  const std::vector<int64_t>& kept = second.keptByCycle;
  if (kept.size() >= 5) {
    const size_t middle = 1 + (kept.size() - 1) / 2;
    const auto perCycle = [&](size_t from, size_t to) {
      int64_t sum = 0;
      for (size_t i = from; i < to; ++i) sum += kept[i];
      return static_cast<double>(sum) / static_cast<double>(to - from);
    };
    const double early = perCycle(1, middle), late = perCycle(middle, kept.size());
    const double each = perCycle(1, kept.size());
    result.figures["kept_bytes_per_cycle"] = each;
    if (early >= kLeakBytesPerCycle && late >= kLeakBytesPerCycle)
      failures.push_back("Init and Quit keep " + fixed(each, 0) + " more bytes allocated after each cycle (" +
                         fixed(each * static_cast<double>(kept.size() - 1), 0) + " bytes over cycles 2 to " +
                         std::to_string(kept.size()) +
                         ", its blocks' allocations apart, counted through its allocators): what Init allocates, "
                         "Quit does not free");
  }
  if (longestQuit > kLongestQuitMs)
    failures.push_back("the longest Quit took " + duration(longestQuit * 1000) +
                       ", over 1000 ms: real hosts kill slower stops");

  const std::string summary =
      plural(ctx.amounts.cycles, "Init/Quit cycle", "Init/Quit cycles") +
      (ctx.usable(kModify) ? " with audio" : " without audio (ModifySamples " + ctx.unusable(kModify) + ")") +
      ", longest Quit " + duration(longestQuit * 1000);
  if (judgeFindings(result, failures, warnings, summary)) return;
  result.message = summary + "; nothing left behind, unloaded " + fixed(second.unload.mappedMs, 0) + " ms after FreeLibrary";
}

}  // namespace host::validate
