#include "bridge/linux/pcm.h"

#include <cmath>
#include <cstring>

namespace bridge::pcm {

bool supportedBits(int bits) { return bits == 16 || bits == 24 || bits == 32; }

int32_t toWord(float x, int bits) {
  // In double every step is exact: a float has 24 significant bits, and a
  // power-of-two scale only moves its exponent.
  const double scale = static_cast<double>(uint32_t{1} << (bits - 1));
  const double v = static_cast<double>(x) * scale;
  if (std::isnan(v)) return 0;
  if (v <= -scale) return static_cast<int32_t>(-scale);
  if (v >= scale - 1) return static_cast<int32_t>(scale - 1);
  // Ties to even whatever rounding mode the host left the thread in, and
  // without a library call: truncate, then look at what was cut off (exact:
  // the two are within a factor of two of each other, or the whole is 0).
  auto t = static_cast<int64_t>(v);
  const double rest = v - static_cast<double>(t);
  if (rest > 0.5 || (rest == 0.5 && (t & 1))) {
    ++t;
  } else if (rest < -0.5 || (rest == -0.5 && (t & 1))) {
    --t;
  }
  return static_cast<int32_t>(t);
}

float toFloat(int32_t word, int bits) {
  return static_cast<float>(static_cast<double>(word) / static_cast<double>(uint32_t{1} << (bits - 1)));
}

void pack(const float* const* in, uint32_t first, uint32_t frames, int channels, int bits, uint8_t* out) {
  const int bytes = bytesPerWord(bits);
  for (uint32_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const auto w = static_cast<uint32_t>(toWord(in[c][first + f], bits));
      for (int b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(w >> (8 * b));
    }
  }
}

void unpack(const uint8_t* in, uint32_t frames, int channels, int bits, float* const* out, uint32_t first) {
  const int bytes = bytesPerWord(bits);
  const int unused = 32 - bits;
  for (uint32_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      uint32_t w = 0;
      for (int b = 0; b < bytes; ++b) w |= static_cast<uint32_t>(*in++) << (8 * b);
      // Sign-extend from the word's width.
      const int32_t word = static_cast<int32_t>(w << unused) >> unused;
      out[c][first + f] = toFloat(word, bits);
    }
  }
}

}  // namespace bridge::pcm
