// Level 8: the threads real hosts spread their calls over: Config while
// audio runs, and Init, ModifySamples and Quit each on a thread of its own,
// the audio thread a new one every cycle.
#include <windows.h>

#include <atomic>
#include <memory>

#include "host/validate/blocks_win32.h"
#include "host/validate/host_thread_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr BlockFormat kFormat{44100, 16, 2, 576};
constexpr int kBlocksPerCycle = 20;

}  // namespace

void threadsConfig(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  DspHost& host = ctx.host;
  BlockCaller caller(ctx);
  std::string error;
  std::atomic<bool> stop{false};
  int configs = 0;
  {
    HostThread audio(host, {"on the audio thread", HostThread::Loop::kNone, 0, false, ""});
    audio.post([&] {
      BlockRoom room;
      if (!room.allocate(2 * kFormat.bytes(), &error)) return;
      Random noise(ctx.seed);
      for (int64_t b = 0; !stop.load(); ++b) {
        fillSignal(room.data(), kFormat, Signal::kSine, b * kFormat.frames, noise);
        if (!caller.call(room, kFormat, "block " + std::to_string(b + 1) + " (" + describe(kFormat) + ", sine)"))
          return;
        Sleep(1);
      }
    });
    for (int i = 0; i < ctx.amounts.configCalls && !caller.failed(); ++i) {
      const Timed config = callConfig(ctx);
      if (!config.ok) {
        failCall(result, kConfig, config);
        break;
      }
      ++configs;
      host.settle();
    }
    stop.store(true);
    audio.run([] {});
  }
  host.takeMessageBoxes();
  host.takeWindows();
  if (!endBlocks(ctx, result, error, caller)) return;
  result.figures["config_calls"] = configs;
  result.figures["blocks"] = caller.calls();
  result.message = "Config " + plural(configs, "time", "times") + " on the calling thread while " +
                   std::to_string(caller.calls()) + " blocks went through on the audio thread";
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
  const std::set<DWORD> now = threadsOfThisProcess();
  int stillRunning = 0;
  for (const DWORD t : left) stillRunning += now.count(t) > 0 && !hostThreads.count(t);
  host.unload();
  if (!error.empty()) {
    result.verdict = Verdict::kFail;
    result.message = "the host could not make room for a block: " + error;
    return;
  }
  if (failedCallback) return failCall(result, failedCallback, failedCall);
  if (caller.failed()) return caller.report(result);
  result.figures["cycles"] = cycles;
  result.figures["blocks"] = caller.calls();
  if (stillRunning > 0) {
    result.verdict = Verdict::kFail;
    result.message = plural(stillRunning, "thread", "threads") + " of the plug-in still running after the last Quit";
    return;
  }
  result.message = std::to_string(cycles) + " cycles of Init on one thread, " + std::to_string(caller.calls()) +
                   " blocks on a new audio thread each cycle and Quit on a third";
}

}  // namespace host::validate
