// Levels 7 and 9: what a module calls on the audio thread, counted through
// its own import table block by block, in a steady format and at format
// changes; and what it keeps allocated from block to block on any thread.
// Allocations, the registry, boxes and windows, new threads and the loader
// are warnings at level 7 and failures from level 9; waits, I/O, sockets and
// posted messages stay warnings, since some plug-ins exist to do them. A
// block-by-block growth of what it holds is a leak, and fails.
#include <windows.h>

#include <algorithm>
#include <map>

#include "host/plugin/import_hooks_win32.h"
#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr BlockFormat kFormat{44100, 16, 2, 576};
constexpr int kStrictLevel = 9;
// The formats a player hands over as tracks change: rate, width and
// channels, each change its own block.
constexpr int32_t kChangeRates[] = {44100, 48000, 96000, 22050};
constexpr int32_t kChangeWidths[] = {16, 24, 8, 32};
constexpr int32_t kChangeChannels[] = {2, 1};
constexpr int kBlocksPerChange = 3;
// A leak shows as growth over each quarter of the second half of the steady
// blocks; less than this a block is the allocators' rounding, or a cache
// settling.
constexpr double kLeakBytesPerBlock = 8;

// A watched call by its names, kept past the counter that found it.
struct Call {
  std::string name, shown;
  CallKind kind;
};

struct Seen {
  long total = 0;
  long mostInABlock = 0;
};

const char* kindPhrase(CallKind kind) {
  switch (kind) {
    case CallKind::kAllocation: return "allocations on the audio thread";
    case CallKind::kWait: return "waits on the audio thread (a lock, a sleep or a sent message)";
    case CallKind::kIo: return "file or console I/O on the audio thread";
    case CallKind::kNetwork: return "socket calls on the audio thread";
    case CallKind::kRegistry: return "registry calls on the audio thread";
    case CallKind::kWindow: return "boxes and windows on the audio thread";
    case CallKind::kMessage: return "posted messages on the audio thread";
    case CallKind::kThread: return "threads started on the audio thread";
    case CallKind::kLoader: return "loader calls on the audio thread";
  }
  return "";
}

// What fails from level 9, as one of it is named.
const char* strictNoun(CallKind kind) {
  switch (kind) {
    case CallKind::kAllocation: return "an allocation";
    case CallKind::kRegistry: return "a registry call";
    case CallKind::kWindow: return "a box or window";
    case CallKind::kThread: return "a new thread";
    case CallKind::kLoader: return "a loader call";
    default: return nullptr;
  }
}

// "malloc 1.00 per block (up to 3)", or for calls rarer than one a block
// "RegQueryValueExA 3 calls in 20000 blocks".
std::string callText(const std::string& name, const Seen& seen, int64_t blocks, const char* unit, const char* units) {
  std::string text = name + " ";
  if (seen.total >= blocks) {
    text += fixed(static_cast<double>(seen.total) / static_cast<double>(blocks), 2) + " per " + unit;
  } else {
    text += plural(seen.total, "call", "calls") + " in " + plural(blocks, unit, units);
  }
  if (seen.mostInABlock > 1) text += " (up to " + std::to_string(seen.mostInABlock) + ")";
  return text;
}

std::string bytesText(int64_t bytes) {
  if (bytes >= 1024 * 1024) return fixed(static_cast<double>(bytes) / (1024 * 1024), 1) + " MiB";
  if (bytes >= 1024) return fixed(static_cast<double>(bytes) / 1024, 1) + " KiB";
  return plural(bytes, "byte", "bytes");
}

}  // namespace

void realtimeCalls(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  BlockCaller caller(ctx);
  std::string error;
  size_t imported = 0;
  std::vector<Call> watched;
  std::vector<Seen> steady, changes;
  int64_t steadyBlocks = 0, changeCount = 0, changeAllocated = 0;
  int64_t liveHalf = 0, liveThreeQuarters = 0, liveEnd = 0, halfBlocks = 0, threeQuarterBlocks = 0;
  bool liveSeen = false;
  {
    CallCounter counter(ctx.host.library(), 0);
    LiveAllocations live(ctx.host.library());
    liveSeen = live.patchedEntries() > 0;
    for (const WatchedCall& c : counter.calls()) watched.push_back({c.name, c.shown, c.kind});
    steady.resize(watched.size());
    changes.resize(watched.size());
    for (const bool i : counter.imported()) imported += i;
    ctx.host.onAudioThread([&] {
      BlockRoom room;
      if (!room.allocate(2 * BlockFormat{192000, 32, 2, kFormat.frames}.bytes(), &error)) return;
      Random noise(ctx.seed);
      std::vector<long> before, after;
      auto add = [&](std::vector<Seen>& into) {
        for (size_t i = 0; i < watched.size(); ++i) {
          const long n = after[i] - before[i];
          into[i].total += n;
          into[i].mostInABlock = std::max(into[i].mostInABlock, n);
        }
      };
      counter.setThread(GetCurrentThreadId());
      const int blocks = ctx.amounts.realtimeBlocks;
      for (int b = 0; b < blocks; ++b) {
        if (b == blocks / 2) {
          liveHalf = live.liveBytes();
          halfBlocks = b;
        }
        if (b == 3 * blocks / 4) {
          liveThreeQuarters = live.liveBytes();
          threeQuarterBlocks = b;
        }
        fillSignal(room.data(), kFormat, Signal::kSine, static_cast<int64_t>(b) * kFormat.frames, noise);
        counter.counts(before);
        const bool ok =
            caller.call(room, kFormat, "block " + std::to_string(b + 1) + " (" + describe(kFormat) + ", sine)");
        counter.counts(after);
        add(steady);
        if (!ok) break;
        ++steadyBlocks;
      }
      liveEnd = live.liveBytes();
      // Then the format changes of a playlist: the first block of each
      // format is counted on its own, the others with the steady ones.
      for (const int32_t rate : kChangeRates) {
        for (const int32_t bits : kChangeWidths) {
          for (const int32_t channels : kChangeChannels) {
            if (caller.failed()) break;
            const BlockFormat f{rate, bits, channels, kFormat.frames};
            if (rate == kFormat.rate && bits == kFormat.bits && channels == kFormat.channels) continue;
            ++changeCount;
            for (int b = 0; b < kBlocksPerChange && !caller.failed(); ++b) {
              fillSignal(room.data(), f, Signal::kSine, static_cast<int64_t>(b) * f.frames, noise);
              const int64_t allocatedBefore = live.allocatedBytes();
              counter.counts(before);
              const bool ok = caller.call(room, f,
                                          "block " + std::to_string(b + 1) + " after format change " +
                                              std::to_string(changeCount) + " (" + describe(f) + ", sine)");
              counter.counts(after);
              if (b == 0) {
                add(changes);
                changeAllocated += live.allocatedBytes() - allocatedBefore;
              } else {
                add(steady);
                ++steadyBlocks;
              }
              if (!ok) break;
            }
          }
        }
      }
      counter.setThread(0);
    });
  }
  if (!endBlocks(ctx, result, error, caller)) return;

  std::map<CallKind, std::string> byKind, atChanges;
  json::Value calls = json::Value::object(), changed = json::Value::object();
  for (size_t i = 0; i < watched.size(); ++i) {
    const std::string shown = watched[i].shown;
    if (steady[i].total > 0) {
      std::string& text = byKind[watched[i].kind];
      text += (text.empty() ? "" : ", ") + callText(shown, steady[i], steadyBlocks, "block", "blocks");
      json::Value& c = calls[watched[i].name.c_str()];
      c = json::Value::object();
      c["kind"] = callKindName(watched[i].kind);
      c["calls"] = steady[i].total;
      c["per_block"] = static_cast<double>(steady[i].total) / static_cast<double>(std::max<int64_t>(1, steadyBlocks));
      c["most_in_a_block"] = steady[i].mostInABlock;
    }
    // At format changes, what the steady blocks do not do as often.
    const double steadyRate = static_cast<double>(steady[i].total) / static_cast<double>(std::max<int64_t>(1, steadyBlocks));
    if (changes[i].total > 0 && static_cast<double>(changes[i].total) > 1.5 * steadyRate * static_cast<double>(changeCount)) {
      std::string& text = atChanges[watched[i].kind];
      text += (text.empty() ? "" : ", ") + callText(shown, changes[i], changeCount, "change", "changes");
      json::Value& c = changed[watched[i].name.c_str()];
      c = json::Value::object();
      c["kind"] = callKindName(watched[i].kind);
      c["calls"] = changes[i].total;
      c["most_in_a_block"] = changes[i].mostInABlock;
    }
  }
  const int64_t grown = liveEnd - liveHalf;
  const int64_t laterBlocks = std::max<int64_t>(1, ctx.amounts.realtimeBlocks - halfBlocks);
  const double leakPerBlock = static_cast<double>(grown) / static_cast<double>(laterBlocks);
  // Growing in both quarters: a thread of its own that allocates once, at
  // whatever moment, grows one of them only.
  const auto quarterRate = [](int64_t from, int64_t to, int64_t blocks) {
    return blocks > 0 ? static_cast<double>(to - from) / static_cast<double>(blocks) : 0.0;
  };
  const double third = quarterRate(liveHalf, liveThreeQuarters, threeQuarterBlocks - halfBlocks);
  const double fourth = quarterRate(liveThreeQuarters, liveEnd, ctx.amounts.realtimeBlocks - threeQuarterBlocks);
  result.figures["blocks"] = steadyBlocks;
  result.figures["format_changes"] = changeCount;
  result.figures["watched_imports"] = imported;
  result.figures["calls"] = calls;
  result.figures["calls_at_format_changes"] = changed;
  result.figures["allocated_at_format_changes_bytes"] = changeAllocated;
  result.figures["live_bytes_growth"] = grown;
  result.figures["live_bytes_per_block"] = leakPerBlock;
  result.figures["strict"] = ctx.level >= kStrictLevel;

  const bool leaks = liveSeen && third >= kLeakBytesPerBlock && fourth >= kLeakBytesPerBlock;
  std::string leak;
  if (leaks)
    leak = "it keeps " + fixed(leakPerBlock, 1) + " more bytes allocated after each block (" + bytesText(grown) +
           " over blocks " + std::to_string(halfBlocks + 1) + " to " + std::to_string(ctx.amounts.realtimeBlocks) +
           ", counted through its allocators): a leak";
  const std::string counted =
      std::to_string(steadyBlocks) + " blocks and " + plural(changeCount, "format change", "format changes");
  if (byKind.empty() && atChanges.empty() && !leaks) {
    result.message = counted + ": no allocation, wait or I/O on the audio thread, nothing kept (" +
                     plural(static_cast<int64_t>(imported), "watched call", "watched calls") + " imported)";
    return;
  }
  std::string text;
  std::vector<CallKind> strict;
  for (const auto& [kind, list] : byKind) {
    text += (text.empty() ? "" : "; ") + std::string(kindPhrase(kind)) + ": " + list;
    if (strictNoun(kind)) strict.push_back(kind);
  }
  if (!atChanges.empty()) {
    std::string list;
    for (const auto& [kind, calls] : atChanges) {
      list += (list.empty() ? "" : ", ") + calls;
      if (strictNoun(kind) && std::find(strict.begin(), strict.end(), kind) == strict.end()) strict.push_back(kind);
    }
    if (changeAllocated > 0 && atChanges.count(CallKind::kAllocation))
      list += " (" + bytesText(changeAllocated) + " allocated)";
    text += (text.empty() ? "" : "; ") + std::string("at format changes on the audio thread: ") + list;
  }
  const bool fails = leaks || (!strict.empty() && ctx.level >= kStrictLevel);
  result.verdict = fails ? Verdict::kFail : Verdict::kWarn;
  std::string why;
  if (!strict.empty() && ctx.level >= kStrictLevel) {
    std::string nouns;
    for (size_t i = 0; i < strict.size(); ++i) nouns += (i == 0 ? "" : " or ") + std::string(strictNoun(strict[i]));
    why = "; from level 9 " + nouns + " there fails";
  } else if (ctx.level >= kStrictLevel && !text.empty()) {
    why =
        "; waits, I/O, sockets and posted messages stay warnings, being what some plug-ins exist for: a recorder "
        "writes its file, a meter takes its lock, a tee sends its audio";
  }
  if (!text.empty()) text += " (" + counted + why + ")";
  result.message = leak.empty() ? text : text.empty() ? leak : leak + "; " + text;
}

}  // namespace host::validate
