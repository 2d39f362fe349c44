// Module 1's measurement: the energy of every sample word since the last
// reset, and the decibel text the level window shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rms {

// Room for the longest level text, "-inf dB" or a cut number such as
// "-192.65 dB", with plenty to spare; the text never needs more.
constexpr size_t kLevelTextCapacity = 32;

// A fixed-size text, so that storing a new level on the audio thread
// allocates nothing.
struct LevelText {
  char bytes[kLevelTextCapacity] = {};
  size_t length = 0;
};

// The running sums since the last reset.
struct Accumulators {
  int64_t SampleCount = 0;  // sample words of all channels
  double SquareSum = 0.0;   // sum of their squared magnitudes
};

// 2^(bits-1) - 1, the largest magnitude a word of the width can have; widths
// 1 to 32 (width 1 has 0).
int64_t referenceMagnitude(int32_t bits);

// Adds the block's frames x channels words to the sums. A block that holds no
// word, or whose width lies outside 1 to 32 bits, adds nothing and gives
// false. Magnitudes are formed in 64 bits, so that widths 25 to 32 are
// measured exactly too; each square is added to the running sum in turn, in
// buffer order.
bool accumulateBlock(const uint8_t* block, int32_t frames, int32_t bits, int32_t channels, Accumulators& sums);

// 20 log10 of the RMS of the sums relative to the width's reference
// magnitude, computed step by step in double: sqrt(sum / count) / reference,
// then ln(level) / ln 10 * 20. Minus infinity for silence; needs a count above
// 0 and a width from 2 to 32.
double decibelValue(const Accumulators& sums, int32_t bits);

// The level text for a decibel value: the "%.16g" number text cut after the
// second character behind its point (never rounded), followed by " dB".
// Values small enough for the exponent form round to "-0.00" (or "0.00") and
// minus infinity reads "-inf".
LevelText formatLevelText(double decibels);

// One block as module 1 takes it: adds it to the sums and, once something
// has been measured since the last reset, writes the new level text. False,
// with the text left alone, while the count is still 0 and for a width
// outside 1 to 32 bits, which has no reference magnitude.
bool measureBlock(const uint8_t* block, int32_t frames, int32_t bits, int32_t channels, Accumulators& sums,
                  LevelText& text);

}  // namespace rms
