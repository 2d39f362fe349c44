#include "modules/rms/level.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "samples/sample_word.h"

namespace rms {
namespace {

constexpr double kLn10 = 2.302585092994046;

template <int32_t Bytes>
void addWords(const uint8_t* block, int64_t words, int32_t bits, double& squareSum) {
  // The magnitude is the sample-word fold, formed in 64 bits: for widths up to
  // 24 it is the same number, and a 32-bit word no longer overflows.
  const int64_t mask = (int64_t{1} << bits) - 1;
  double sum = squareSum;
  for (int64_t i = 0; i < words; ++i, block += Bytes) {
    const uint32_t v = static_cast<uint32_t>(samples::readWord(block, Bytes));
    const int64_t m = samples::signBitSet(static_cast<int32_t>(v), bits) ? mask - int64_t{v} : int64_t{v};
    const double md = static_cast<double>(m);
    sum += md * md;
  }
  squareSum = sum;
}

}  // namespace

int64_t referenceMagnitude(int32_t bits) { return (int64_t{1} << (bits - 1)) - 1; }

bool accumulateBlock(const uint8_t* block, int32_t frames, int32_t bits, int32_t channels, Accumulators& sums) {
  if (samples::blockBytes(frames, bits, channels) == 0) return false;
  const int64_t words = int64_t{frames} * channels;
  sums.SampleCount += words;
  switch (samples::bytesPerSample(bits)) {
    case 1: addWords<1>(block, words, bits, sums.SquareSum); break;
    case 2: addWords<2>(block, words, bits, sums.SquareSum); break;
    case 3: addWords<3>(block, words, bits, sums.SquareSum); break;
    default: addWords<4>(block, words, bits, sums.SquareSum); break;
  }
  return true;
}

double decibelValue(const Accumulators& sums, int32_t bits) {
  if (sums.SquareSum == 0.0) return -HUGE_VAL;
  const double level =
      std::sqrt(sums.SquareSum / static_cast<double>(sums.SampleCount)) / static_cast<double>(referenceMagnitude(bits));
  return std::log(level) / kLn10 * 20.0;
}

LevelText formatLevelText(double decibels) {
  // to_chars in general form with precision 16 writes exactly what printf's
  // "%.16g" writes, but without the locale, a heap or a lock.
  char number[64];
  const auto written = std::to_chars(number, number + sizeof number, decibels, std::chars_format::general, 16);
  size_t length = static_cast<size_t>(written.ptr - number);
  if (std::memchr(number, 'e', length) != nullptr) {
    // Only a value within 0.0001 of zero takes the exponent form here (the
    // level never exceeds full scale). Cutting the mantissa would turn
    // -4.3e-05 into "-4.3", a level far too low; to two decimals it is zero.
    const bool negative = number[0] == '-';
    std::memcpy(number, negative ? "-0.00" : "0.00", negative ? 5 : 4);
    length = negative ? 5 : 4;
  } else if (const void* point = std::memchr(number, '.', length)) {
    const size_t keep = static_cast<size_t>(static_cast<const char*>(point) - number) + 3;
    if (keep < length) length = keep;
  }
  LevelText text;
  std::memcpy(text.bytes, number, length);
  std::memcpy(text.bytes + length, " dB", 3);
  text.length = length + 3;
  return text;
}

bool measureBlock(const uint8_t* block, int32_t frames, int32_t bits, int32_t channels, Accumulators& sums,
                  LevelText& text) {
  (void)accumulateBlock(block, frames, bits, channels, sums);
  if (sums.SampleCount == 0 || bits < 1 || bits > 32) return false;
  text = formatLevelText(decibelValue(sums, bits));
  return true;
}

}  // namespace rms
