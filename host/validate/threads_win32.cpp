// Level 8: the threads real hosts spread their calls over: Config while
// audio runs, and Init, ModifySamples and Quit each on a thread of its own,
// the audio thread a new one every cycle.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "host/validate/blocks_win32.h"
#include "host/validate/host_thread_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr BlockFormat kFormat{44100, 16, 2, 576};
constexpr int kBlocksPerCycle = 20;
// A Config call at least this long is long enough to tell a ModifySamples
// that waits for it from one that happens to run across it.
constexpr double kStallMs = 20;

}  // namespace

void threadsConfig(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  DspHost& host = ctx.host;
  BlockCaller caller(ctx);
  std::string error;
  std::atomic<bool> stop{false};
  int configs = 0;
  // Whether the audio waited for Config: a sampler looks every 2 ms at how
  // long the audio thread has been inside one ModifySamples call while a
  // Config call runs; a call that stayed inside it for nearly all of a Config
  // call's time waited for it.
  std::atomic<int64_t> inBlockSince{0}, configSince{0};
  std::atomic<double> longestStallMs{0};
  int longConfigs = 0, stalledConfigs = 0;
  double stalledMs = 0;
  std::thread sampler([&] {
    while (!stop.load()) {
      const int64_t config = configSince.load(), block = inBlockSince.load();
      if (config && block) {
        const double ms = microsecondsBetween(std::max(config, block), nowTicks()) / 1000;
        if (ms > longestStallMs.load()) longestStallMs.store(ms);
      }
      Sleep(2);
    }
  });
  {
    HostThread audio(host, {"on the audio thread", HostThread::Loop::kNone, 0, false, ""});
    audio.post([&] { sineUntil(caller, kFormat, ctx.seed, stop, error, &inBlockSince); });
    for (int i = 0; i < ctx.amounts.configCalls && !caller.failed(); ++i) {
      longestStallMs.store(0);
      configSince.store(nowTicks());
      const Timed config = callConfig(ctx);
      configSince.store(0);
      if (!config.ok) {
        failCall(result, kConfig, config);
        break;
      }
      const double ms = config.microseconds / 1000;
      if (ms >= kStallMs) {
        ++longConfigs;
        if (longestStallMs.load() >= 0.75 * ms - 4) {
          ++stalledConfigs;
          stalledMs = std::max(stalledMs, ms);
        }
      }
      ++configs;
      host.settle();
    }
    stop.store(true);
    audio.run([] {});
  }
  sampler.join();
  host.takeMessageBoxes();
  host.takeWindows();
  if (!endBlocks(ctx, result, error, caller)) return;
  result.figures["config_calls"] = configs;
  result.figures["blocks"] = caller.calls();
  result.figures["configs_the_audio_waited_for"] = stalledConfigs;
  result.message = "Config " + plural(configs, "time", "times") + " on the calling thread while " +
                   std::to_string(caller.calls()) + " blocks went through on the audio thread";
  // Every long Config held the audio up: it waits for Config, and a
  // player's audio stops for as long as a user keeps the settings open.
  if (longConfigs >= 3 && stalledConfigs == longConfigs) {
    result.verdict = Verdict::kFail;
    result.message = "ModifySamples did not return while Config ran on another thread (" +
                     plural(stalledConfigs, "call", "calls") + " of up to " + duration(stalledMs * 1000) +
                     "): it waits for Config (a lock both take?), and a player's audio stops for as long as its "
                     "settings are open; " + result.message;
  }
}

void threadsSpread(TestContext& ctx, TestResult& result) {
  if (!loadPlugin(ctx, result)) return;
  DspHost& host = ctx.host;
  BlockCaller caller(ctx);
  std::string error;
  Timed failedCall;
  unsigned failedCallback = 0;
  const std::set<DWORD> hostThreads = threadsOfThisProcess();
  std::set<DWORD> left;
  int cycles = 0;
  {
    HostThread initThread(host, {"on the thread that calls Init", HostThread::Loop::kPump, 0, false, ""});
    HostThread quitThread(host, {"on the thread that calls Quit", HostThread::Loop::kNone, 0, false, ""});
    BlockRoom room;
    if (!room.allocate(2 * kFormat.bytes(), &error)) cycles = ctx.amounts.spreadCycles;
    Random noise(ctx.seed);
    for (; cycles < ctx.amounts.spreadCycles; ++cycles) {
      const std::set<DWORD> before = threadsOfThisProcess();
      Timed init;
      initThread.run([&] { init = callInit(ctx, host.mainWindow()); }, true);
      if (!init.ok) {
        failedCall = init;
        failedCallback = kInit;
        break;
      }
      {
        HostThread audio(host,
                         {"on audio thread " + std::to_string(cycles + 1), HostThread::Loop::kNone, 0, false, ""});
        audio.run(
            [&] {
              for (int b = 0; b < kBlocksPerCycle && !caller.failed(); ++b) {
                fillSignal(room.data(), kFormat, Signal::kSine, b * kFormat.frames, noise);
                caller.call(room, kFormat,
                            "block " + std::to_string(b + 1) + " of cycle " + std::to_string(cycles + 1) + " (" +
                                describe(kFormat) + ", sine)");
              }
            },
            true);
      }
      host.settle();
      Timed quit;
      quitThread.run([&] { quit = callQuit(ctx); }, true);
      host.takeMessageBoxes();
      host.takeWindows();
      if (!quit.ok) {
        failedCall = quit;
        failedCallback = kQuit;
        break;
      }
      if (caller.failed()) break;
      for (const DWORD t : threadsOfThisProcess()) {
        if (!before.count(t)) left.insert(t);
      }
    }
  }
  // Threads of the host that ended are not the plug-in's.
  for (const DWORD t : hostThreads) left.erase(t);
  UnloadWatch watch(imageOf(host), hostThreads);
  host.unload();
  const UnloadOutcome unload = watchUnload(watch, left, ctx.timeoutMs);
  if (!error.empty()) {
    result.verdict = Verdict::kFail;
    result.message = "the host could not make room for a block: " + error;
    return;
  }
  if (failedCallback) return failCall(result, failedCallback, failedCall);
  if (caller.failed()) return caller.report(result);
  result.figures["cycles"] = cycles;
  result.figures["blocks"] = caller.calls();
  result.figures["mapped_after_unload_ms"] = unload.mappedMs;
  std::vector<std::string> failures, warnings;
  judgeUnload(left, unload, failures, warnings);
  const std::string summary = std::to_string(cycles) + " cycles of Init on one thread, " +
                              std::to_string(caller.calls()) + " blocks on a new audio thread each cycle and Quit on a third";
  if (!judgeFindings(result, failures, warnings, summary)) result.message = summary;
}

}  // namespace host::validate
