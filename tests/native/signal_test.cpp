#include "host/audio/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

TEST(Signal, BuiltInToneHasItsLevels) {
  const wav::Audio tone = host::builtInSignal();
  EXPECT_EQ(tone.format, (wav::Format{2, 44100, 16}));
  EXPECT_EQ(tone.frames(), 88200);
  const host::Levels levels = host::measureLevels(tone.format, tone.data.data(), tone.data.size());
  EXPECT_NEAR(levels.peakDbfs, -6.0, 0.01);
  EXPECT_NEAR(levels.rmsDbfs, -6.0 - 3.0103, 0.01);  // a sine's RMS is 3 dB below its peak
}

TEST(Signal, EightBitIsUnsignedAndSilenceIsMinusInfinity) {
  const wav::Format format{1, 8000, 8};
  const std::vector<uint8_t> silence(100, 128);
  const host::Levels levels = host::measureLevels(format, silence.data(), silence.size());
  EXPECT_TRUE(std::isinf(levels.rmsDbfs) && levels.rmsDbfs < 0);
  EXPECT_EQ(host::formatDb(levels.rmsDbfs), "-inf");
  const std::vector<uint8_t> full = {0, 0, 0};
  EXPECT_NEAR(host::measureLevels(format, full.data(), full.size()).peakDbfs, 0.0, 1e-9);
}

TEST(Signal, ToneAndLevelsAddUpBlockByBlock) {
  // A tone written in uneven blocks is the tone written at once, and the
  // levels summed block by block are the levels of the whole.
  for (const wav::Format format : {wav::Format{2, 44100, 16}, wav::Format{1, 8000, 8}, wav::Format{6, 96000, 24}}) {
    const wav::Audio whole = host::makeTone(format, 997.0, -6.0, 0.1);
    std::vector<uint8_t> pieces(whole.data.size());
    host::LevelSum sum;
    const int64_t align = format.blockAlign();
    for (int64_t at = 0, n = 1; at < whole.frames(); at += n, n = n * 3 + 1) {
      n = std::min(n, whole.frames() - at);
      host::fillTone(format, 997.0, -6.0, at, n, pieces.data() + at * align);
      sum.add(format, pieces.data() + at * align, static_cast<size_t>(n * align));
    }
    EXPECT_EQ(pieces, whole.data) << format.bits << " bits";
    const host::Levels all = host::measureLevels(format, whole.data.data(), whole.data.size());
    const host::Levels added = sum.levels(format.bits);
    EXPECT_EQ(added.samples, all.samples);
    EXPECT_NEAR(added.rmsDbfs, all.rmsDbfs, 1e-9);
    EXPECT_EQ(added.peakDbfs, all.peakDbfs);
  }
}

}  // namespace
