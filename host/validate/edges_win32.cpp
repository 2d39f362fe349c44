// Level 4: blocks at the edges of what a host hands over, each ending at a
// page boundary so that a read or write past it is seen where it happens.
#include <windows.h>

#include <algorithm>

#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

std::string edgeName(const char* kind, const BlockFormat& f, std::optional<int32_t> told = std::nullopt) {
  std::string text = std::string(kind) + " (" + describe(f);
  if (told) text += ", told " + plural(*told, "frame", "frames");
  return text + ")";
}

uint64_t pageBytes() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace

void edgeBlocks(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  Random random(ctx.seed ^ (0x5EED0000u + static_cast<uint64_t>(ctx.module)));
  BlockCaller caller(ctx);
  std::string error;
  int cases = 0;
  const uint64_t page = pageBytes();

  // One block in a room of its own that ends at a page boundary; what the
  // plug-in may write beyond is room for twice the frames it is told.
  auto edge = [&](const char* kind, const BlockFormat& f, std::optional<int32_t> told = std::nullopt) {
    BlockFormat handed = f;
    if (told) handed.frames = *told;
    PageEndRoom room;
    if (!room.allocate(handed.bytes(), std::max(handed.bytes(), page), &error)) return false;
    fillSignal(room.data(), handed, Signal::kNoise, 0, random);
    ++cases;
    return caller.call(room, f, edgeName(kind, f, told), told);
  };

  ctx.host.onAudioThread([&] {
    const BlockFormat formats[] = {{44100, 16, 2, 0}, {8000, 8, 1, 0}, {48000, 24, 6, 0}, {96000, 32, 8, 0}};
    for (const BlockFormat& base : formats) {
      // Whole pages: the block begins at a page boundary too.
      BlockFormat whole = base;
      whole.frames = static_cast<int32_t>(4 * page / base.frameBytes());
      if (!edge("a block of whole pages", whole)) return;
      for (const int32_t frames : {0, 1, 3, 7, 577, 1151}) {
        BlockFormat f = base;
        f.frames = frames;
        if (!edge(frames == 0 ? "an empty block" : frames == 1 ? "a block of one frame" : "an odd block", f)) return;
      }
    }
    // The format changes with every block.
    const int32_t rates[] = {8000, 22050, 44100, 48000, 96000, 192000};
    const int32_t widths[] = {8, 16, 24, 32};
    const int32_t channels[] = {1, 2, 6, 8};
    for (int i = 0; i < 24; ++i) {
      const BlockFormat f{rates[random.between(0, 5)], widths[random.between(0, 3)], channels[random.between(0, 3)],
                          static_cast<int32_t>(random.between(1, 4096))};
      if (!edge("a block in a new format", f)) return;
    }
    // Hosts that count bytes / 4 frames whatever the format: the plug-in
    // is told more or fewer frames than the block holds.
    for (const BlockFormat& base : formats) {
      BlockFormat f = base;
      f.frames = 576;
      const int32_t told = static_cast<int32_t>(f.bytes() / 4);
      if (!edge("a block counted as bytes / 4", f, told)) return;
    }
  });

  if (!endBlocks(ctx, result, error, caller)) return;
  result.figures["blocks"] = caller.calls();
  result.message = std::to_string(cases) +
                   " blocks ending at a page boundary (0, 1 and odd frames, whole pages, a new format each time, "
                   "bytes / 4 counts): nothing read or written past them";
}

}  // namespace host::validate
