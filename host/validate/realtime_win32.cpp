// Levels 7 and 9: what a module calls on the audio thread, counted through
// its own import table block by block. Allocations are warnings at level 7
// and failures from level 9; waits and I/O stay warnings, since some
// plug-ins exist to do them.
#include <windows.h>

#include <map>

#include "host/plugin/import_hooks_win32.h"
#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr BlockFormat kFormat{44100, 16, 2, 576};
constexpr int kStrictLevel = 9;

struct Seen {
  long total = 0;
  long mostInABlock = 0;
};

const char* kindPhrase(CallKind kind) {
  switch (kind) {
    case CallKind::kAllocation: return "allocations on the audio thread";
    case CallKind::kWait: return "waits on the audio thread (a lock, a sleep or a sent message)";
    case CallKind::kIo: return "file or console I/O on the audio thread";
  }
  return "";
}

}  // namespace

void realtimeCalls(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  const auto& watched = CallCounter::watched();
  std::vector<Seen> seen(watched.size());
  BlockCaller caller(ctx);
  std::string error;
  size_t imported = 0;
  {
    CallCounter counter(ctx.host.library(), 0);
    for (const bool i : counter.imported()) imported += i;
    ctx.host.onAudioThread([&] {
      BlockRoom room;
      if (!room.allocate(2 * kFormat.bytes(), &error)) return;
      Random noise(ctx.seed);
      std::vector<long> before, after;
      counter.setThread(GetCurrentThreadId());
      for (int b = 0; b < ctx.amounts.realtimeBlocks; ++b) {
        fillSignal(room.data(), kFormat, Signal::kSine, static_cast<int64_t>(b) * kFormat.frames, noise);
        counter.counts(before);
        const bool ok =
            caller.call(room, kFormat, "block " + std::to_string(b + 1) + " (" + describe(kFormat) + ", sine)");
        counter.counts(after);
        for (size_t i = 0; i < watched.size(); ++i) {
          const long n = after[i] - before[i];
          seen[i].total += n;
          seen[i].mostInABlock = std::max(seen[i].mostInABlock, n);
        }
        if (!ok) break;
      }
      counter.setThread(0);
    });
  }
  if (!endBlocks(ctx, result, error, caller)) return;

  const int64_t blocks = caller.calls();
  std::map<CallKind, std::string> byKind;
  json::Value calls = json::Value::object();
  for (size_t i = 0; i < watched.size(); ++i) {
    if (seen[i].total == 0) continue;
    const double perBlock = static_cast<double>(seen[i].total) / static_cast<double>(blocks);
    std::string& text = byKind[watched[i].kind];
    text += (text.empty() ? "" : ", ") + std::string(watched[i].shown) + " " + fixed(perBlock, 2) + " per block";
    if (seen[i].mostInABlock > 1) text += " (up to " + std::to_string(seen[i].mostInABlock) + ")";
    json::Value& c = calls[watched[i].name];
    c = json::Value::object();
    c["kind"] = callKindName(watched[i].kind);
    c["per_block"] = perBlock;
    c["most_in_a_block"] = seen[i].mostInABlock;
  }
  result.figures["blocks"] = blocks;
  result.figures["watched_imports"] = imported;
  result.figures["calls"] = calls;
  result.figures["strict"] = ctx.level >= kStrictLevel;
  if (byKind.empty()) {
    result.message = std::to_string(blocks) + " blocks: no allocation, wait or I/O on the audio thread (" +
                     plural(static_cast<int64_t>(imported), "watched call", "watched calls") + " imported)";
    return;
  }
  std::string text;
  for (const auto& [kind, list] : byKind)
    text += (text.empty() ? "" : "; ") + std::string(kindPhrase(kind)) + ": " + list;
  const bool allocates = byKind.count(CallKind::kAllocation) > 0;
  result.verdict = allocates && ctx.level >= kStrictLevel ? Verdict::kFail : Verdict::kWarn;
  std::string why;
  if (result.verdict == Verdict::kFail)
    why = "; from level 9 an allocation there fails";
  else if (ctx.level >= kStrictLevel)
    why =
        "; waits and I/O stay warnings, being what some plug-ins exist for: a recorder writes its file, a meter "
        "takes its lock";
  result.message = text + " (" + std::to_string(blocks) + " blocks" + why + ")";
}

}  // namespace host::validate
