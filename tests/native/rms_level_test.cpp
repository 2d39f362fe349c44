/*
 * Sample blocks are turned into a level text, checked step by step and as a whole. accumulateBlock
 * adds squares and a word count to the Accumulators, decibelValue makes decibels of them and
 * formatLevelText writes the text, while measureBlock goes from bytes to text in one call. The
 * sums carry over from block to block, so every case starts with its own Accumulators.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "modules/rms/level.h"
#include "tests/cases/rms_cases.h"

namespace {

std::string str(const rms::LevelText& t) { return std::string(t.bytes, t.length); }

TEST(LevelText, DecibelValuesAndTheirTexts) {
  struct Row {
    double decibels;
    const char* text;
  };
  const Row rows[] = {
      {-6.020599913279624, "-6.02 dB"},
      {-0.5, "-0.5 dB"},     // one character behind the point
      {-5.999, "-5.99 dB"},  // cut, not rounded
      {-90.30873362283398, "-90.30 dB"},
      {0.0, "0 dB"},                    // no point at all
      {-19.999999999999996, "-20 dB"},  // "%.16g" writes -20
      {-100.0, "-100 dB"},
      {-0.0001, "-0.00 dB"},                 // still fixed notation
      {-8.685933067763227e-05, "-0.00 dB"},  // a level of 0.99999: exponent form
      {-4.3e-05, "-0.00 dB"},
      {-1.0e-300, "-0.00 dB"},
      {1.9e-15, "0.00 dB"},    // a rounding hair above full scale
      {-HUGE_VAL, "-inf dB"},  // silence, the same text on every platform
  };
  for (const Row& r : rows) EXPECT_EQ(str(rms::formatLevelText(r.decibels)), r.text) << "decibel value " << r.decibels;
}

// The number text is printf's "%.16g" of the value, cut after two decimals.
TEST(LevelText, NumberTextIsPrintfsG16) {
  // The fixed seed brings a failing value back on the next run.
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> decibels(-200.0, -0.0001);
  for (int i = 0; i < 100000; ++i) {
    // Odd rounds draw from the range. Even rounds take -100 divided by a power of two up to 2^59,
    // which gives short texts such as -50, -25 and -12.5 as well as very small values.
    const double d = i % 2 ? decibels(random) : -std::ldexp(1.0, -static_cast<int>(random() % 60)) * 100;
    char number[64];
    std::snprintf(number, sizeof number, "%.16g", d);
    std::string expected = number;
    // Below 0.0001 "%.16g" writes an exponent, and cutting its digits would give a wrong
    // expectation. The table above covers such values.
    if (expected.find('e') != std::string::npos) continue;
    const size_t point = expected.find('.');
    // Keeps the point and two digits: in -5.999 the point is at index 2, so five characters stay,
    // -5.99.
    if (point != std::string::npos && point + 3 < expected.size()) expected.resize(point + 3);
    ASSERT_EQ(str(rms::formatLevelText(d)), expected + " dB") << "decibel value " << number;
  }
}

TEST(LevelMeasure, BlocksToLevelText) {
  for (const auto& c : cases::kLevelCases) {
    rms::Accumulators sums;
    rms::LevelText text;
    for (const auto& b : c.blocks) {
      const auto bytes = b.bytes();
      rms::measureBlock(bytes.data(), b.frames, b.bits, b.channels, sums, text);
    }
    EXPECT_EQ(str(text), c.text) << c.name;
  }
}

TEST(LevelMeasure, DecibelValuesOfTheExamples) {
  struct Row {
    cases::LevelBlock block;
    double decibels;
  };
  // A negative word counts by its complement: -16384 weighs 16383, a little less than 16384 does,
  // and the most negative 32-bit word weighs exactly full scale, 0 dB.
  const Row rows[] = {
      {{16, 2, 576, {16384}}, 20 * std::log10(16384.0 / 32767)},
      {{16, 2, 576, {-16384}}, 20 * std::log10(16383.0 / 32767)},
      {{8, 2, 576, {64}}, 20 * std::log10(64.0 / 127)},
      {{32, 2, 576, {-2147483647 - 1}}, 0.0},
  };
  for (const Row& r : rows) {
    rms::Accumulators sums;
    const auto bytes = r.block.bytes();
    ASSERT_TRUE(rms::accumulateBlock(bytes.data(), r.block.frames, r.block.bits, r.block.channels, sums));
    EXPECT_NEAR(rms::decibelValue(sums, r.block.bits), r.decibels, 1e-12) << r.block.bits << " bits";
  }
}

TEST(LevelMeasure, StereoBlockCountsEveryWordAndReadsNoFurther) {
  cases::LevelBlock b{16, 2, 576, {16384}};
  auto bytes = b.bytes();
  ASSERT_EQ(bytes.size(), 2304u);
  // Bytes past the block would raise the level if they were read.
  bytes.resize(4000, 0x7F);
  const auto before = bytes;
  rms::Accumulators sums;
  ASSERT_TRUE(rms::accumulateBlock(bytes.data(), 576, 16, 2, sums));
  EXPECT_EQ(sums.SampleCount, 1152);
  // The sum is 309237645312, far below 2^53, so a double holds it exactly and no tolerance is
  // needed.
  EXPECT_EQ(sums.SquareSum, 1152.0 * 16384 * 16384);
  EXPECT_EQ(bytes, before);
}

TEST(LevelMeasure, NothingMeasuredYetLeavesTheTextAlone) {
  rms::Accumulators sums;
  rms::LevelText text = rms::formatLevelText(-6.5);
  const uint8_t byte = 0;
  // No frames here and no bits in the next call: both must return false and leave the sums at
  // zero.
  EXPECT_FALSE(rms::measureBlock(&byte, 0, 16, 2, sums, text));
  EXPECT_FALSE(rms::measureBlock(&byte, 576, 0, 2, sums, text));
  EXPECT_EQ(str(text), "-6.5 dB");
  EXPECT_EQ(sums.SampleCount, 0);
  EXPECT_EQ(sums.SquareSum, 0.0);
}

}  // namespace
