// Level 2: the orders real hosts call a module's callbacks in besides the
// plain one: Config before the first Init (a settings button next to a
// module that is not running) and after Quit, Quit without Init, and Init
// again after an Init that failed.
// Level 8: two modules of one library running at once in one process, as a
// host of two instances has them.
#include <windows.h>

#include <cstring>
#include <memory>

#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

// After the module's Init said no: Init again, and Quit if it worked. The
// result keeps the first failure's message and adds what the second did.
void retryInit(TestContext& ctx, TestResult& result, const Timed& first) {
  DspHost& host = ctx.host;
  host.settle();
  const Timed again = callInit(ctx, host.mainWindow());
  std::string said;
  if (again.ok) {
    host.settle();
    const Timed quit = callQuit(ctx);
    said = quit.ok ? "" : quit.error;
  } else if (!host.lastInitResult()) {
    said = again.error;  // it faulted or did not return, where the first returned
  }
  if (said.empty()) return;
  // A refusal that looked clean was not, once the module is picked again.
  if (result.verdict == Verdict::kSkip) {
    result.verdict = Verdict::kFail;
    result.message = first.error;
    result.blame = callbackName(kInit);
  }
  result.message += "; a second Init after the failed one (as a player calls it when the module is picked again), "
                    "then: " + said;
}

}  // namespace

void lifecycleOrders(TestContext& ctx, TestResult& result) {
  DspHost& host = ctx.host;
  std::vector<std::string> failures, done;
  auto note = [&](const char* order, const Timed& call, unsigned callback) {
    if (call.ok) {
      done.push_back(order);
      return;
    }
    failures.push_back(std::string(order) + ": " + call.error);
    if (result.blame.empty()) result.blame = callbackName(callback);
  };
  const bool config = ctx.usable(kConfig);

  // The plain order first: a failure there is the call's own.
  if (!loadPlugin(ctx, result)) return;
  const Timed init = callInit(ctx, host.mainWindow());
  if (!init.ok) {
    failCall(result, kInit, init);
    // An Init that said no is called again when the user picks the module
    // again, over what the failed one left (a player keeps the library).
    if (host.lastInitResult()) retryInit(ctx, result, init);
    host.unload();
    return;
  }
  host.settle();
  const Timed quit = callQuit(ctx);
  if (!quit.ok) {
    failCall(result, kQuit, quit);
    host.unload();
    return;
  }
  host.settle();
  // Config once the module has stopped.
  if (config) {
    note("Config after Quit", callConfig(ctx), kConfig);
    host.settle();
  }
  host.unload();

  // Config before any Init, in a fresh load.
  if (config) {
    if (!loadPlugin(ctx, result)) return;
    // A player fills these in when it loads the module, before any call.
    DspModule* m = ctx.record();
    m->parentWindow = host.mainWindow();
    m->instance = host.library();
    note("Config before the first Init", callConfig(ctx), kConfig);
    host.settle();
    host.unload();
  }

  // Quit of a module that was never started.
  if (!loadPlugin(ctx, result)) return;
  note("Quit without Init", callQuit(ctx), kQuit);
  host.settle();
  host.unload();

  host.takeMessageBoxes();
  host.takeWindows();
  host.takeQueries();
  if (!failures.empty()) {
    result.verdict = Verdict::kFail;
    result.message = joined(failures);
    return;
  }
  result.message = joined(done) + ": each returned as it should" +
                   (config ? "" : " (Config not called: it " + ctx.unusable(kConfig) + ")");
}

namespace {

constexpr BlockFormat kTogether{44100, 16, 2, 576};
constexpr int kTogetherBlocks = 200;

}  // namespace

void threadsTogether(TestContext& ctx, TestResult& result) {
  DspHost& host = ctx.host;
  if (!loadPlugin(ctx, result)) return;
  const int modules = static_cast<int>(host.modules().size());
  host.unload();
  std::vector<int> usable;
  for (int m = 0; m < modules; ++m) {
    ctx.module = m;
    if (ctx.usable(kInit) && ctx.usable(kModify) && ctx.usable(kQuit)) usable.push_back(m);
  }
  ctx.module = -1;
  if (usable.size() < 2) {
    result.verdict = Verdict::kSkip;
    result.message = usable.empty() ? "not run: no module can run" : "not run: only one module can run";
    return;
  }
  // The blocks every module gets, the same each time.
  std::vector<std::vector<uint8_t>> input(kTogetherBlocks);
  {
    Random noise(ctx.seed);
    std::vector<uint8_t> block(static_cast<size_t>(kTogether.bytes()));
    for (int b = 0; b < kTogetherBlocks; ++b) {
      fillSignal(block.data(), kTogether, b % 2 ? Signal::kNoise : Signal::kSine, int64_t{b} * kTogether.frames,
                 noise);
      input[static_cast<size_t>(b)] = block;
    }
  }
  // Runs `which` (module numbers) in one load, Init for each, then the
  // blocks through each in turn, then Quit for each; the outputs by module.
  std::string error;
  auto play = [&](const std::vector<int>& which, std::vector<std::vector<std::vector<uint8_t>>>& out) {
    out.assign(which.size(), {});
    if (!loadPlugin(ctx, result)) return false;
    std::vector<std::unique_ptr<BlockCaller>> callers;
    for (const int m : which) {
      ctx.module = m;
      const Timed init = callInit(ctx, host.mainWindow());
      if (!init.ok) {
        failCall(result, kInit, init);
        host.unload();
        return false;
      }
      callers.push_back(std::make_unique<BlockCaller>(ctx));
    }
    host.settle();
    BlockRoom room;
    if (!room.allocate(2 * kTogether.bytes(), &error)) {
      result.verdict = Verdict::kFail;
      result.message = "the host could not make room for a block: " + error;
      host.unload();
      return false;
    }
    bool ok = true;
    host.onAudioThread([&] {
      for (int b = 0; b < kTogetherBlocks && ok; ++b) {
        for (size_t i = 0; i < which.size() && ok; ++i) {
          std::memcpy(room.data(), input[static_cast<size_t>(b)].data(), input[static_cast<size_t>(b)].size());
          ok = callers[i]->call(room, kTogether,
                                "block " + std::to_string(b + 1) + " (" + describe(kTogether) + ", " +
                                    (b % 2 ? "noise" : "sine") + ") of module " + std::to_string(which[i]));
          if (ok)
            out[i].emplace_back(room.data(),
                                room.data() + static_cast<size_t>(callers[i]->returned()) * kTogether.frameBytes());
        }
      }
    });
    for (size_t i = 0; i < callers.size(); ++i) {
      if (callers[i]->failed() && result.verdict != Verdict::kFail) callers[i]->report(result);
    }
    host.settle();
    for (const int m : which) {
      ctx.module = m;
      const Timed quit = callQuit(ctx);
      if (!quit.ok && result.verdict != Verdict::kFail) failCall(result, kQuit, quit);
      host.settle();
    }
    ctx.module = -1;
    host.unload();
    host.takeMessageBoxes();
    host.takeWindows();
    host.takeQueries();
    return result.verdict != Verdict::kFail;
  };

  std::vector<std::string> differ;
  int pairs = 0;
  for (size_t i = 0; i + 1 < usable.size(); ++i) {
    const std::vector<int> pair = {usable[i], usable[i + 1]};
    std::vector<std::vector<std::vector<uint8_t>>> alone0, alone1, both;
    if (!play({pair[0]}, alone0) || !play({pair[1]}, alone1) || !play(pair, both)) return;
    ++pairs;
    for (int k = 0; k < 2; ++k) {
      const auto& alone = k == 0 ? alone0[0] : alone1[0];
      const auto& together = both[static_cast<size_t>(k)];
      size_t first = 0;
      while (first < alone.size() && first < together.size() && alone[first] == together[first]) ++first;
      if (first < alone.size() || first < together.size())
        differ.push_back("module " + std::to_string(pair[static_cast<size_t>(k)]) + "'s output beside module " +
                         std::to_string(pair[static_cast<size_t>(1 - k)]) + " differs from its output alone from block " +
                         std::to_string(first + 1) + " on");
    }
  }
  result.figures["pairs"] = pairs;
  result.figures["blocks"] = kTogetherBlocks;
  if (!differ.empty()) {
    result.verdict = Verdict::kFail;
    result.message = joined(differ) + ": the modules share state that each takes for its own";
    return;
  }
  result.message = plural(pairs, "pair", "pairs") + " of modules started together in one load, " +
                   std::to_string(kTogetherBlocks) +
                   " blocks through each in turn: each one's output the same as when it runs alone";
}

}  // namespace host::validate
