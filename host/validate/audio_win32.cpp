// Level 3: every format a host may hand over, with silence, a sine and
// noise, and the module's figures on one format.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>
#include <memory>

#include "host/audio/frame_flow.h"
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
// The other widths, each measured the same way after the reference, and
// then 16 bits again as they were: the same history (a change of format,
// then as many blocks), so a module that starts afresh at a new format, or
// settles slowly, is compared with itself. The effect is taken over the
// second half of each run.
constexpr int32_t kWidthRuns[] = {8, 24, 32, 16};
constexpr int kWidthBlocks = 400;
// An effect within this of the one at 16 bits is the same effect.
constexpr double kSameEffectDb = 1.0;
// Uniform noise at full scale: louder than this is not audio.
constexpr double kFullScaleNoiseDbfs = -4.77;
// Where a width's own quantization would hide the effect: the output this
// close to its floor (6.02 dB a bit) is not judged.
constexpr double kAboveFloorDb = 24;
// What a width's run may keep beyond the latency at 16 bits: a window
// refilled after the change of format, and part blocks.
constexpr int64_t kKeptSlackBlocks = 4;
// Holding back more than this is more than any analysis window.
constexpr double kMostHeldSeconds = 3.0;
// A sine this close to full scale at each signed width: a gain stored
// without saturating wraps round there. Its 1 kHz tone moves at most 0.14
// of full scale a frame, so a jump of more than full scale between two
// frames is not the tone's.
constexpr double kLoudPeakDbfs = -0.5;
constexpr int32_t kLoudWidths[] = {16, 24, 32};
constexpr int kLoudBlocks = 40;
constexpr double kWrapJump = 1.0;      // of full scale
constexpr double kMovingSlope = 0.01;  // of full scale a frame

// The level change over one run of blocks, in the reading given: 8-bit
// words as WAV stores them (unsigned around 128) or as signed words, as
// some plug-ins take them.
struct Effect {
  audio::LevelMeter in, out;
  bool outAllZero = true;
  int64_t outFrames = 0;
  explicit Effect(const audio::Format& f) : in(f), out(f) {}
  double inDbfs() const { return in.levels() ? in.levels()->rmsDbfs : -INFINITY; }
  double outDbfs() const { return out.levels() ? out.levels()->rmsDbfs : -INFINITY; }
  double change() const { return outDbfs() - inDbfs(); }
};

struct WidthRun {
  int32_t bits;
  int64_t framesIn = 0, framesOut = 0;  // over all its blocks
  Effect wav, signedWords;  // signedWords only for 8 bits
  explicit WidthRun(int32_t b)
      : bits(b), wav(wavFormat({kReference.rate, b, kReference.channels, kReference.frames})),
        signedWords(wavFormat({kReference.rate, b, kReference.channels, kReference.frames})) {}
};

bool allZero(const uint8_t* p, size_t n, int32_t bits) {
  const uint8_t zero = bits == 8 ? 128 : 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != zero) return false;
  }
  return true;
}

// Adds a block to a width's effects; 8-bit words are taken both ways (an
// unsigned byte with its top bit flipped is the signed word's WAV reading).
void addBlock(WidthRun& run, const uint8_t* in, size_t inBytes, const uint8_t* out, size_t outBytes,
              std::vector<uint8_t>& flipped) {
  run.wav.in.add(in, inBytes);
  run.wav.out.add(out, outBytes);
  run.wav.outFrames += static_cast<int64_t>(outBytes / (static_cast<size_t>(run.bits / 8) * kReference.channels));
  if (outBytes > 0 && !allZero(out, outBytes, run.bits)) run.wav.outAllZero = false;
  if (run.bits != 8) return;
  auto flip = [&](const uint8_t* p, size_t n) {
    flipped.assign(p, p + n);
    for (uint8_t& b : flipped) b ^= 0x80;
  };
  flip(in, inBytes);
  run.signedWords.in.add(flipped.data(), flipped.size());
  flip(out, outBytes);
  run.signedWords.out.add(flipped.data(), flipped.size());
  run.signedWords.outFrames = run.wav.outFrames;
  if (outBytes > 0 && !allZero(flipped.data(), outBytes, 16)) run.signedWords.outAllZero = false;
}

std::string widthText(int32_t bits) { return std::to_string(bits) + " bits"; }

// A signed little-endian word of 16, 24 or 32 bits as a fraction of full scale.
double unitAt(const uint8_t* p, int32_t bits) {
  int32_t v = 0;
  if (bits == 16) v = static_cast<int16_t>(p[0] | p[1] << 8) * 65536;
  if (bits == 24) v = static_cast<int32_t>(static_cast<uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24));
  if (bits == 32) v = static_cast<int32_t>(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24));
  return v / 2147483648.0;
}

// Where a loud sine came out wrapped round: a jump of more than full scale
// between two frames of a channel, against the way the output moves on
// both sides of it (an overflow carries the tone on from the other end of
// the range; a clipper or a square-wave fuzz flattens out, and a tone that
// crosses zero moves with it).
struct Wraps {
  int64_t count = 0;
  int64_t firstFrame = -1;
};

Wraps wrapsIn(const std::vector<uint8_t>& out, int32_t bits, int32_t channels) {
  Wraps w;
  const size_t word = static_cast<size_t>(bits / 8);
  const size_t frameBytes = word * static_cast<size_t>(channels);
  const int64_t frames = static_cast<int64_t>(out.size() / frameBytes);
  for (int32_t c = 0; c < channels; ++c) {
    auto at = [&](int64_t f) { return unitAt(out.data() + static_cast<size_t>(f) * frameBytes + c * word, bits); };
    for (int64_t f = 2; f + 1 < frames; ++f) {
      const double before = at(f - 1) - at(f - 2), jump = at(f) - at(f - 1), after = at(f + 1) - at(f);
      if (std::fabs(jump) <= kWrapJump || std::fabs(before) < kMovingSlope || std::fabs(after) < kMovingSlope) continue;
      if ((before > 0) != (jump < 0) || (after > 0) != (before > 0)) continue;
      if (w.count++ == 0 || f < w.firstFrame) w.firstFrame = f;
    }
  }
  return w;
}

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
  audio::FrameFlow flow;
  std::vector<WidthRun> widths;
  for (const int32_t bits : kWidthRuns) widths.emplace_back(bits);
  std::vector<uint8_t> flipped, given;
  std::vector<uint8_t> loudOut[std::size(kLoudWidths)];
  struct Short {
    BlockFormat format;
    int64_t framesKept, blocks;
  };
  std::vector<Short> shortFormats;  // formats whose blocks came back shorter than they went in

  ctx.host.onAudioThread([&] {
    // The figures first, on a module fresh from Init.
    BlockRoom reference;
    if (!reference.allocate(2 * kReference.bytes(), &error)) return;
    const int referenceBlocks = ctx.amounts.referenceBlocks;
    for (int i = 0; i < referenceBlocks; ++i) {
      fillSignal(reference.data(), kReference, Signal::kSine, framesIn, random);
      in.add(reference.data(), static_cast<size_t>(kReference.bytes()));
      if (!caller.call(reference, kReference, blockName(caller.calls() + 1, kReference, Signal::kSine))) return;
      times[static_cast<size_t>(i)] = caller.microseconds();
      framesIn += kReference.frames;
      framesOut += caller.returned();
      flow.add(kReference.frames, caller.returned());
      const size_t back = static_cast<size_t>(caller.returned()) * static_cast<size_t>(kReference.frameBytes());
      out.add(reference.data(), back);
    }
    // The same sine at each width, in the same rate, channels and size.
    for (WidthRun& run : widths) {
      const BlockFormat f{kReference.rate, run.bits, kReference.channels, kReference.frames};
      BlockRoom room;
      if (!room.allocate(2 * f.bytes(), &error)) return;
      for (int i = 0; i < kWidthBlocks; ++i) {
        fillSignal(room.data(), f, Signal::kSine, static_cast<int64_t>(i) * f.frames, random);
        given.assign(room.data(), room.data() + f.bytes());
        if (!caller.call(room, f, blockName(caller.calls() + 1, f, Signal::kSine))) return;
        run.framesIn += f.frames;
        run.framesOut += caller.returned();
        if (2 * i >= kWidthBlocks)
          addBlock(run, given.data(), given.size(), room.data(),
                   static_cast<size_t>(caller.returned()) * static_cast<size_t>(f.frameBytes()), flipped);
      }
    }
    // A loud sine at each signed width, its output kept to look for wraps.
    for (size_t w = 0; w < std::size(kLoudWidths); ++w) {
      const BlockFormat f{kReference.rate, kLoudWidths[w], kReference.channels, kReference.frames};
      BlockRoom room;
      if (!room.allocate(2 * f.bytes(), &error)) return;
      loudOut[w].reserve(static_cast<size_t>(2 * kLoudBlocks * f.bytes()));
      for (int i = 0; i < kLoudBlocks; ++i) {
        audio::fillTone(wavFormat(f), 1000.0, kLoudPeakDbfs, static_cast<int64_t>(i) * f.frames, f.frames,
                        room.data());
        if (!caller.call(room, f, blockName(caller.calls() + 1, f, Signal::kSine))) return;
        loudOut[w].insert(loudOut[w].end(), room.data(),
                          room.data() + static_cast<size_t>(caller.returned()) * static_cast<size_t>(f.frameBytes()));
      }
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
            int64_t first = 0, returned = 0;
            for (const Signal s : kSignals) {
              for (int b = 0; b < ctx.amounts.blocksPerFormat; ++b, first += frames) {
                fillSignal(room->data(), f, s, first, random);
                if (!caller.call(*room, f, blockName(caller.calls() + 1, f, s))) return;
                returned += caller.returned();
              }
            }
            if (returned < first) shortFormats.push_back({f, first - returned, first / frames});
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
  const audio::FrameFlow::Outcome frames = flow.outcome();
  const int64_t latency = framesIn - framesOut;
  const double blockUs = 1e6 * kReference.frames / kReference.rate;
  result.figures["blocks"] = caller.calls();
  result.figures["formats"] = formats;
  result.figures["reference"] = describe(kReference);
  result.figures["rms_in_dbfs"] = levelIn.rmsDbfs;
  result.figures["rms_out_dbfs"] = levelOut.rmsDbfs;
  const double change = levelOut.rmsDbfs - levelIn.rmsDbfs;
  result.figures["rms_change_db"] = change;
  if (frames.lengthChanged) {
    result.figures["length_ratio"] = frames.ratio;
  } else {
    result.figures["latency_frames"] = latency;
  }
  result.figures["modify"] = spreadFigures(modify);
  result.figures["memcpy"] = spreadFigures(copy);
  result.figures["block_us"] = blockUs;
  std::vector<std::string> failures, warnings;

  // What it gives back.
  const std::string reference = std::to_string(kReference.rate) + " Hz " + std::to_string(kReference.bits) +
                                "-bit stereo, " + std::to_string(kReference.frames) + " frames";
  const std::string referenceRun = plural(ctx.amounts.referenceBlocks, "block", "blocks") + " of " + reference;
  if (framesIn > 0 && framesOut == 0) {
    failures.push_back("ModifySamples returned no frame in " + referenceRun + ": it plays nothing");
  } else if (frames.stopped) {
    warnings.push_back("ModifySamples stopped returning frames: none in the last quarter of " + referenceRun +
                       " (" + plural(framesOut, "frame", "frames") + " before)");
  } else if (!frames.lengthChanged && latency > kMostHeldSeconds * kReference.rate) {
    warnings.push_back("it holds back " + fixed(static_cast<double>(latency) / kReference.rate, 1) + " s of audio (" +
                       plural(latency, "frame", "frames") + " after " + referenceRun +
                       "), more than any analysis window: a player's output falls that far behind");
  }
  // How long it takes.
  if (modify.median > blockUs) {
    failures.push_back("ModifySamples takes " + duration(modify.median) + " (median) for a block of " +
                       duration(blockUs) + " of audio at " + reference + ": it cannot play in real time");
  } else if (modify.p99 > blockUs / 2) {
    warnings.push_back("ModifySamples takes " + duration(modify.p99) + " (p99) for a block of " + duration(blockUs) +
                       " of audio at " + reference + ", over half of it: a player under load drops out");
  }
  // What it does at each width, against what it does at 16 bits.
  const WidthRun& control = widths.back();
  const double effect16 = control.wav.change();
  const int64_t kept16 = control.framesIn - control.framesOut;
  json::Value& byWidth = result.figures["widths"];
  byWidth = json::Value::object();
  std::vector<int32_t> widthsWarned;  // widths whose output is already said to be wrong or short
  auto judge = [&](const WidthRun& run) {
    json::Value& w = byWidth[std::to_string(run.bits)];
    w = json::Value::object();
    w["rms_change_db"] = run.wav.change();
    w["rms_out_dbfs"] = run.wav.outDbfs();
    const int64_t kept = run.framesIn - run.framesOut;
    w["frames_kept"] = kept;
    if (&run == &control) return;
    const std::string at = "at " + widthText(run.bits);
    // Frames it kept of this width beyond what it keeps at 16 bits:
    // dropped (a leveler that loses its first second of 24-bit audio).
    if (!frames.lengthChanged && !frames.stopped && run.framesOut > 0 && control.framesOut > 0 &&
        kept > std::max<int64_t>(kept16, 0) + kKeptSlackBlocks * kReference.frames) {
      widthsWarned.push_back(run.bits);
      warnings.push_back(at + " it returned " + plural(kept, "frame", "frames") + " fewer than it was given in " +
                         plural(kWidthBlocks, "block", "blocks") + " (" +
                         fixed(static_cast<double>(kept) / kReference.rate, 2) + " s), where at 16 bits it keeps " +
                         plural(std::max<int64_t>(kept16, 0), "frame", "frames") + ": it drops audio there");
    }
    if (run.wav.outFrames == 0 || control.wav.outFrames == 0 || std::isinf(run.wav.inDbfs())) return;
    const Effect* e = &run.wav;
    const double floorDbfs = -6.02 * run.bits + kAboveFloorDb;
    const auto same = [&](const Effect& x) {
      const double expected = x.inDbfs() + effect16;
      if (std::isinf(effect16)) return x.outAllZero;
      return std::fabs(x.change() - effect16) <= kSameEffectDb || (expected < floorDbfs && x.outDbfs() < floorDbfs);
    };
    if (run.bits == 8 && !same(run.wav) && same(run.signedWords)) {
      e = &run.signedWords;
      w["signed"] = true;
    }
    if (same(*e)) return;
    widthsWarned.push_back(run.bits);
    // A loud output is the module's own where it is as loud at 16 bits (a maximizer).
    if (e->outDbfs() > kFullScaleNoiseDbfs && e->outDbfs() > control.wav.outDbfs() + kSameEffectDb) {
      warnings.push_back(at + " its output is louder than full-scale noise (RMS " + audio::formatDb(e->outDbfs()) +
                         " dBFS for a sine of " + audio::formatDb(e->inDbfs()) + " dBFS, at 16 bits " +
                         audio::formatDb(control.wav.outDbfs()) + " dBFS): it writes garbage there");
    } else if (e->outAllZero && !control.wav.outAllZero) {
      warnings.push_back(at + " it returns silence for a sine of " + audio::formatDb(e->inDbfs()) +
                         " dBFS (at 16 bits RMS " + audio::formatDb(effect16) + " dB)");
    } else {
      warnings.push_back(at + " its effect is RMS " + audio::formatDb(e->change()) + " dB where at 16 bits it is " +
                         audio::formatDb(effect16) + " dB: it treats " + widthText(run.bits) + " otherwise");
    }
  };
  for (const WidthRun& run : widths) judge(run);
  // What it keeps of each format's blocks beyond what it holds back at the
  // usual one (a module that starts afresh at a new format may drop what it
  // held): the rest of a block larger than its own buffer, lost.
  const int64_t usuallyHeld = std::max<int64_t>({latency, kept16, 0});
  if (!frames.lengthChanged && !frames.stopped && framesOut > 0) {
    std::vector<Short> lost;
    for (const Short& s : shortFormats) {
      const bool warned =
          std::find(widthsWarned.begin(), widthsWarned.end(), s.format.bits) != widthsWarned.end();
      if (!warned && s.framesKept > usuallyHeld + s.format.frames) lost.push_back(s);
    }
    if (!lost.empty()) {
      const Short& least = *std::min_element(lost.begin(), lost.end(), [](const Short& a, const Short& b) {
        return a.format.frames < b.format.frames;
      });
      const std::string more = lost.size() > 1 ? ", and so in " + plural(static_cast<int64_t>(lost.size() - 1),
                                                                        "more format", "more formats") +
                                                   " with blocks as large or larger"
                                             : "";
      warnings.push_back("it returned " + plural(least.framesKept, "frame", "frames") + " fewer than it was given in " +
                         plural(least.blocks, "block", "blocks") + " of " + describe(least.format) + more +
                         ", where at " + reference + " it keeps " + plural(usuallyHeld, "frame", "frames") +
                         ": it drops audio from large blocks");
    }
  }
  for (size_t w = 0; w < std::size(kLoudWidths); ++w) {
    if (std::find(widthsWarned.begin(), widthsWarned.end(), kLoudWidths[w]) != widthsWarned.end()) continue;
    const Wraps wraps = wrapsIn(loudOut[w], kLoudWidths[w], kReference.channels);
    if (wraps.count == 0) continue;
    warnings.push_back("at " + widthText(kLoudWidths[w]) + " a sine of " + audio::formatDb(kLoudPeakDbfs) +
                       " dBFS peak comes out wrapped round: " + plural(wraps.count, "time", "times") +
                       " its output jumps from one end of the range to the other against the way it moves (first at "
                       "frame " + std::to_string(wraps.firstFrame) + " of the tone): a value too large for the word overflows instead of being clipped");
  }

  std::string level = std::isinf(levelOut.rmsDbfs) ? "silence out" : "RMS " + audio::formatDb(change) + " dB";
  std::string held = frames.lengthChanged ? audio::describeLengthChange(frames.ratio)
                     : frames.stopped     ? std::to_string(framesOut) + " of " + plural(framesIn, "frame", "frames") +
                                            " returned"
                     : latency >= 0       ? "latency " + std::to_string(latency)
                                          : plural(-latency, "frame", "frames") + " more out than in";
  const std::string figures = std::to_string(caller.calls()) + " blocks in " + std::to_string(formats) +
                              " formats, " + level + ", " + held + ", ModifySamples " + describeSpread(modify) +
                              " (memcpy " + duration(copy.median) + ") at " + reference;
  // Slow or silent, not faulty: later tests may still call it.
  if (!judgeFindings(result, failures, warnings, figures)) result.message = figures;
}

}  // namespace host::validate
