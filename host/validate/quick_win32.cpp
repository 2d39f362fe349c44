// Level 2: Quit and FreeLibrary right after Init, as hosts do when a user
// picks one module and then another at once: what a module starts in Init
// (a window thread, say) may not be ready yet when Quit comes.
#include <windows.h>

#include <algorithm>

#include "host/validate/after_unload_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr double kLongestQuitMs = 1000;
// Each single pause is watched this long after FreeLibrary; a cycle of the
// loop only until the image is gone (how long it stays is lifecycle.cycles').
constexpr DWORD kWatchMs = 200;
constexpr DWORD kLoopWatchMs = 20;

struct Pause {
  const char* text;  // "with no pause"
  int milliseconds;  // -1: none at all, 0: Sleep(0)
};
constexpr Pause kPauses[] = {
    {"with no pause between Init and Quit", -1},
    {"with Sleep(0) between Init and Quit", 0},
    {"with 1 ms between Init and Quit", 1},
    {"with 10 ms between Init and Quit", 10},
};

BOOL CALLBACK addThreadWindow(HWND window, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  return TRUE;
}

// One load, Init, the pause, Quit and FreeLibrary, watched. Empty when all
// was well; otherwise what went wrong.
std::vector<std::string> quickOnce(TestContext& ctx, TestResult& result, int pauseMs, DWORD watchMs, bool probe,
                                   double& longestQuitMs) {
  DspHost& host = ctx.host;
  std::vector<std::string> found;
  const std::set<DWORD> hostThreads = threadsOfThisProcess();
  if (!loadPlugin(ctx, result)) return {result.message};
  const Timed init = callInit(ctx, host.mainWindow());
  if (!init.ok) {
    failCall(result, kInit, init);
    host.unload();
    if (result.verdict == Verdict::kSkip) return {};  // it refuses to run: nothing to time
    return {result.message};
  }
  if (pauseMs >= 0) Sleep(static_cast<DWORD>(pauseMs));
  const Timed quit = callQuit(ctx);
  if (!quit.ok) {
    failCall(result, kQuit, quit);
    host.unload();
    return {result.message};
  }
  longestQuitMs = std::max(longestQuitMs, quit.microseconds / 1000);
  if (quit.microseconds / 1000 > kLongestQuitMs)
    found.push_back("Quit took " + duration(quit.microseconds) + ", over 1000 ms: real hosts kill slower stops");
  std::set<DWORD> left;
  for (const DWORD t : threadsOfThisProcess()) {
    if (!hostThreads.count(t)) left.insert(t);
  }
  const ImageRange image = imageOf(host);
  UnloadWatch watch(image, hostThreads);
  host.unload();
  // Every thread it left gets a message, as the rest of a player's
  // process may send it: one that waits for messages wakes up in the image.
  for (const DWORD t : left) {
    PostThreadMessageW(t, WM_NULL, 0, 0);
    std::vector<HWND> windows;
    EnumThreadWindows(t, addThreadWindow, reinterpret_cast<LPARAM>(&windows));
    for (HWND w : windows) {
      DWORD_PTR answer = 0;
      SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 100, &answer);
    }
  }
  if (probe) {
    const std::vector<HWND> windows = {host.mainWindow()};
    for (const std::string& s : pointersInto(host, image, windows)) found.push_back("after FreeLibrary, " + s);
    takeBackPointers(image, windows);
    for (const std::string& s : runAfterUnload(host, image, 0, windows)) found.push_back("after FreeLibrary, " + s);
  }
  const UnloadOutcome outcome = watch.watch(watchMs, watchMs);
  if (!outcome.strays.empty()) {
    std::string text = plural(static_cast<int64_t>(left.size()), "thread", "threads") +
                       " left running after Quit, and after FreeLibrary " + outcome.strays.front();
    if (outcome.strays.size() > 1) text += " (" + std::to_string(outcome.strays.size() - 1) + " more likewise)";
    found.insert(found.begin(), text);
  }
  host.takeMessageBoxes();
  host.takeWindows();
  host.takeQueries();
  return found;
}

std::string summary(int cycles, double longestQuitMs) {
  return "Init, Quit and FreeLibrary with no pause, Sleep(0), 1 ms and 10 ms between Init and Quit, then " +
         std::to_string(cycles) + " times in a row with no pause: longest Quit " + duration(longestQuitMs * 1000) +
         "; nothing ran on in the unloaded image";
}

}  // namespace

void lifecycleQuick(TestContext& ctx, TestResult& result) {
  double longestQuitMs = 0;
  // Of a loop shared among children, the first part also tries the pauses,
  // and each part numbers its cycles within the whole loop.
  if (ctx.part == 0) {
    for (const Pause& p : kPauses) {
      const auto found = quickOnce(ctx, result, p.milliseconds, kWatchMs, true, longestQuitMs);
      // A call failed, or Init refuses to run: its message stands.
      if (result.verdict == Verdict::kFail || result.verdict == Verdict::kSkip) return;
      if (!found.empty()) {
        result.verdict = Verdict::kFail;
        result.message = std::string(p.text) + ": " + joined(found);
        return;
      }
    }
  }
  const TestInfo& test = *findTest("lifecycle.quick");
  const Amounts whole = amountsFor(ctx.level);
  const std::string of = " of " + std::to_string(whole.quickCycles);
  const int first = static_cast<int>(partStart(test, whole, ctx.part, ctx.parts));
  const int cycles = ctx.amounts.quickCycles;
  for (int c = first; c < first + cycles; ++c) {
    const auto found = quickOnce(ctx, result, -1, kLoopWatchMs, false, longestQuitMs);
    if (result.verdict == Verdict::kSkip) return;
    if (result.verdict == Verdict::kFail) {
      result.message = "in cycle " + std::to_string(c + 1) + of + " with no pause: " + result.message;
      return;
    }
    if (!found.empty()) {
      result.verdict = Verdict::kFail;
      result.message = "in cycle " + std::to_string(c + 1) + of + " with no pause between Init and Quit: " + joined(found);
      return;
    }
  }
  result.figures["cycles"] = cycles;
  result.figures["longest_quit_ms"] = longestQuitMs;
  result.message = summary(whole.quickCycles, longestQuitMs);
}

void mergeQuickParts(const std::vector<const TestResult*>& parts, int level, TestResult& whole) {
  int64_t cycles = 0;
  double longestQuitMs = 0;
  for (const TestResult* p : parts) {
    if (const json::Value* c = p->figures.find("cycles")) cycles += static_cast<int64_t>(c->number());
    if (const json::Value* q = p->figures.find("longest_quit_ms")) longestQuitMs = std::max(longestQuitMs, q->number());
  }
  whole.figures["cycles"] = cycles;
  whole.figures["longest_quit_ms"] = longestQuitMs;
  whole.message = summary(amountsFor(level).quickCycles, longestQuitMs);
}

}  // namespace host::validate
