#include "host/audio/signal.h"

#include <gtest/gtest.h>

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

}  // namespace
