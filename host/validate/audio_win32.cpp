// Level 3: every format a host may hand over, with silence, a sine and
// noise, and the module's figures on one format.
#include <windows.h>

#include <cmath>
#include <map>
#include <memory>

#include "host/validate/blocks_win32.h"
#include "host/validate/tests_win32.h"

namespace host::validate {
namespace {

constexpr int32_t kRates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr int32_t kWidths[] = {8, 16, 24, 32};
constexpr int32_t kChannels[] = {1, 2, 6, 8};
constexpr int32_t kBlockFrames[] = {64, 576, 1152, 4096};
constexpr int32_t kLargestRandomBlock = 8192;
constexpr Signal kSignals[] = {Signal::kSilence, Signal::kSine, Signal::kNoise};

// Where the module's figures are measured: the player's usual format.
constexpr BlockFormat kReference{44100, 16, 2, 576};

std::string blockName(int64_t index, const BlockFormat& f, Signal s) {
  return "block " + std::to_string(index) + " (" + describe(f) + ", " + signalName(s) + ")";
}

}  // namespace

void audioFormats(TestContext& ctx, TestResult& result) {
  if (!startModule(ctx, result)) return;
  Random random(ctx.seed ^ (0x9E37u * static_cast<uint64_t>(ctx.module + 1)));
  BlockCaller caller(ctx);
  std::string error;
  int64_t formats = 0;
  std::vector<double> times(static_cast<size_t>(ctx.amounts.referenceBlocks));
  audio::LevelMeter in(wavFormat(kReference)), out(wavFormat(kReference));
  int64_t framesIn = 0, framesOut = 0;

  ctx.host.onAudioThread([&] {
    // The figures first, on a module fresh from Init.
    BlockRoom reference;
    if (!reference.allocate(2 * kReference.bytes(), &error)) return;
    for (int i = 0; i < ctx.amounts.referenceBlocks; ++i) {
      fillSignal(reference.data(), kReference, Signal::kSine, framesIn, random);
      in.add(reference.data(), static_cast<size_t>(kReference.bytes()));
      if (!caller.call(reference, kReference, blockName(caller.calls() + 1, kReference, Signal::kSine))) return;
      times[static_cast<size_t>(i)] = caller.microseconds();
      framesIn += kReference.frames;
      framesOut += caller.returned();
      out.add(reference.data(), static_cast<size_t>(caller.returned()) * static_cast<size_t>(kReference.frameBytes()));
    }
    std::map<uint64_t, std::unique_ptr<BlockRoom>> rooms;
    for (const int32_t rate : kRates) {
      for (const int32_t bits : kWidths) {
        for (const int32_t channels : kChannels) {
          std::vector<int32_t> sizes(std::begin(kBlockFrames), std::end(kBlockFrames));
          sizes.push_back(static_cast<int32_t>(random.between(1, kLargestRandomBlock)));
          for (const int32_t frames : sizes) {
            const BlockFormat f{rate, bits, channels, frames};
            auto& room = rooms[f.bytes()];
            if (!room) {
              room = std::make_unique<BlockRoom>();
              if (!room->allocate(2 * f.bytes(), &error)) return;
            }
            ++formats;
            int64_t first = 0;
            for (const Signal s : kSignals) {
              for (int b = 0; b < ctx.amounts.blocksPerFormat; ++b, first += frames) {
                fillSignal(room->data(), f, s, first, random);
                if (!caller.call(*room, f, blockName(caller.calls() + 1, f, s))) return;
              }
            }
          }
        }
      }
    }
  });

  if (!endBlocks(ctx, result, error, caller)) return;

  const audio::Levels levelIn = in.levels().value_or(audio::Levels{-INFINITY, -INFINITY, 0});
  const audio::Levels levelOut = out.levels().value_or(audio::Levels{-INFINITY, -INFINITY, 0});
  const Spread modify = spreadOf(times);
  const Spread copy = memcpySpread(static_cast<size_t>(kReference.bytes()), ctx.amounts.referenceBlocks);
  const int64_t latency = framesIn - framesOut;
  result.figures["blocks"] = caller.calls();
  result.figures["formats"] = formats;
  result.figures["reference"] = describe(kReference);
  result.figures["rms_in_dbfs"] = levelIn.rmsDbfs;
  result.figures["rms_out_dbfs"] = levelOut.rmsDbfs;
  const double change = levelOut.rmsDbfs - levelIn.rmsDbfs;
  result.figures["rms_change_db"] = change;
  result.figures["latency_frames"] = latency;
  result.figures["modify"] = spreadFigures(modify);
  result.figures["memcpy"] = spreadFigures(copy);
  std::string level = std::isinf(levelOut.rmsDbfs) ? "silence out" : "RMS " + audio::formatDb(change) + " dB";
  std::string held =
      latency >= 0 ? "latency " + std::to_string(latency) : plural(-latency, "frame", "frames") + " more out than in";
  result.message = std::to_string(caller.calls()) + " blocks in " + std::to_string(formats) + " formats, " + level +
                   ", " + held + ", ModifySamples " + describeSpread(modify) + " (memcpy " + duration(copy.median) +
                   ") at " + std::to_string(kReference.rate) + " Hz " + std::to_string(kReference.bits) +
                   "-bit stereo, " + std::to_string(kReference.frames) + " frames";
}

}  // namespace host::validate
