// Level cases shared by the native tests of the measurement and the tests of
// module 1 through the built DLL: a few blocks in, the level text out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "samples/sample_word.h"

namespace cases {

// frames x channels words of `bits`, the pattern repeated over the block.
// Blocks that hold no word (a product of 0 or less, a width outside 1 to 32)
// still come with a few bytes, so a reader that ignores the counts would
// find something to read.
struct LevelBlock {
  int32_t bits;
  int32_t channels;
  int32_t frames;
  std::vector<int64_t> pattern;

  std::vector<uint8_t> bytes() const {
    const int32_t width = samples::bytesPerSample(bits) > 0 ? samples::bytesPerSample(bits) : 1;
    const int64_t words = int64_t{frames} * channels > 0 ? int64_t{frames} * channels : 4;
    std::vector<uint8_t> out(static_cast<size_t>(words * width));
    for (int64_t i = 0; i < words; ++i) {
      const int64_t v = pattern.empty() ? 0x55 : pattern[static_cast<size_t>(i) % pattern.size()];
      samples::writeWord(out.data() + i * width, width, static_cast<int32_t>(v));
    }
    return out;
  }
};

struct LevelCase {
  const char* name;
  std::vector<LevelBlock> blocks;
  std::string text;  // LevelText after the last block
};

inline const std::vector<LevelCase> kLevelCases = {
    {"16-bit words all 16384", {{16, 2, 576, {16384}}}, "-6.02 dB"},
    {"16-bit words all -16384 (magnitude 16383)", {{16, 2, 576, {-16384}}}, "-6.02 dB"},
    {"16-bit full scale, 32767 and -32768", {{16, 2, 576, {32767, -32768}}}, "0 dB"},
    {"8-bit words all 64", {{8, 1, 400, {64}}}, "-5.95 dB"},
    {"16384s, then as many zeros", {{16, 2, 576, {16384}}, {16, 2, 576, {0}}}, "-9.03 dB"},
    {"digital silence", {{16, 2, 576, {0, -1}}}, "-inf dB"},
    // -1.03e-06 dB: the exponent form rounds to zero, not to -1.03.
    {"24-bit words one below full scale", {{24, 2, 576, {8388606}}}, "-0.00 dB"},
    {"32-bit words all 2^30", {{32, 2, 576, {1 << 30}}}, "-6.02 dB"},
    {"32-bit full scale, 2^31-1 and -2^31", {{32, 2, 576, {2147483647, -2147483647 - 1}}}, "0 dB"},
    {"25-bit words all 2^23", {{25, 1, 100, {1 << 23}}}, "-6.02 dB"},
    {"blocks that hold no word add nothing",
     {{16, 2, 576, {16384}},
      {16, 2, -5, {}},
      {16, 0, 576, {}},
      {0, 2, 576, {}},
      {33, 2, 576, {}},
      {-8, 2, 576, {}},
      {16, 2, 576, {0}}},
     "-9.03 dB"},
};

}  // namespace cases
