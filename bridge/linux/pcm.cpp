#include "bridge/linux/pcm.h"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bridge/common/shared_block.h"

namespace bridge::pcm {
namespace {

// Up to 24 bits every step is exact in float: scaling by a power of two
// only moves the exponent, the integer part of a value below 2^24 is a
// float, and taking it away leaves the fraction exactly (the two are within
// a factor of two of each other, or the integer part is 0). So the result
// does not depend on the rounding mode the host left the thread in, and it
// takes no branch and no library call.
template <int Bits>
inline int32_t wordOf(float x) {
  if constexpr (Bits == 32) {
    // 2^31 - 1 is no float: in double, where it is.
    const double scale = 2147483648.0;
    const double v = static_cast<double>(x) * scale;
    if (std::isnan(v)) return 0;
    if (v <= -scale) return INT32_MIN;
    if (v >= scale - 1) return INT32_MAX;
    auto t = static_cast<int64_t>(v);
    const double rest = v - static_cast<double>(t);
    t += (rest > 0.5 || (rest == 0.5 && (t & 1))) - (rest < -0.5 || (rest == -0.5 && (t & 1)));
    return static_cast<int32_t>(t);
  } else {
    constexpr float scale = static_cast<float>(int32_t{1} << (Bits - 1));
    float v = x * scale;
    v = v == v ? v : 0.0f;  // NaN
    v = v < -scale ? -scale : v;
    v = v > scale - 1 ? scale - 1 : v;
    auto t = static_cast<int32_t>(v);  // towards zero, whatever the rounding mode
    const float rest = v - static_cast<float>(t);
    const int32_t odd = t & 1;
    // Ties to even.
    t += static_cast<int32_t>(rest > 0.5f) | (static_cast<int32_t>(rest == 0.5f) & odd);
    t -= static_cast<int32_t>(rest < -0.5f) | (static_cast<int32_t>(rest == -0.5f) & odd);
    return t;
  }
}

#if defined(__SSE2__)
// wordOf for four floats at once, for a thread whose vector unit rounds to
// nearest, ties to even (see Rounding).
template <int Bits>
inline __m128i wordsOf(__m128 x) {
  static_assert(Bits < 32);
  constexpr float scale = static_cast<float>(int32_t{1} << (Bits - 1));
  __m128 v = _mm_mul_ps(x, _mm_set1_ps(scale));
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN
  v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-scale)), _mm_set1_ps(scale - 1));
  return _mm_cvtps_epi32(v);
}

// For as long as it lives, the vector unit of this thread rounds to
// nearest, ties to even, and raises no exception (a NaN the host hands
// over must not become a signal); then the host's own mode is back. No
// system call: the control register is the thread's own.
class Rounding {
 public:
  Rounding() : saved_(_mm_getcsr()) { _mm_setcsr((saved_ & ~kRoundingBits) | kAllMasked); }
  ~Rounding() { _mm_setcsr(saved_); }
  Rounding(const Rounding&) = delete;
  Rounding& operator=(const Rounding&) = delete;

 private:
  static constexpr unsigned kRoundingBits = 0x6000, kAllMasked = 0x1F80;
  unsigned saved_;
};
#endif

// The words of n floats.
template <int Bits>
inline void wordsOf(const float* from, uint32_t n, int32_t* to) {
  uint32_t f = 0;
#if defined(__SSE2__)
  if constexpr (Bits < 32) {
    for (; f + 4 <= n; f += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + f), wordsOf<Bits>(_mm_loadu_ps(from + f)));
  }
#endif
  for (; f < n; ++f) to[f] = wordOf<Bits>(from[f]);
}

template <int Bits>
inline float floatOf(int32_t word) {
  // The same as word / 2^(Bits-1) in double rounded to float: below 24 bits
  // the word is a float already and the scale exact.
  if constexpr (Bits == 32) {
    return static_cast<float>(static_cast<double>(word) * (1.0 / 2147483648.0));
  } else {
    return static_cast<float>(word) * (1.0f / static_cast<float>(int32_t{1} << (Bits - 1)));
  }
}

// Converted a few frames at a time: first each channel on its own, over
// contiguous floats and words (which the compiler turns into vector code),
// then the words laid out frame by frame.
constexpr uint32_t kChunk = 128;

template <int Bits>
void packAs(const float* const* in, uint32_t first, uint32_t frames, int channels, uint8_t* out) {
  constexpr int bytes = Bits / 8;
  uint32_t done = 0;
#if defined(__SSE2__)
  // 16-bit stereo, what nearly every host hands over: four frames at once.
  if constexpr (Bits == 16) {
    if (channels == 2) {
      const float* left = in[0] + first;
      const float* right = in[1] + first;
      for (; done + 4 <= frames; done += 4, out += 16) {
        const __m128i l = wordsOf<16>(_mm_loadu_ps(left + done)), r = wordsOf<16>(_mm_loadu_ps(right + done));
        // Within range already, so the saturation changes nothing.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r)));
      }
    }
  }
#endif
  int32_t words[kMaxChannels][kChunk];
  while (done < frames) {
    const uint32_t n = frames - done < kChunk ? frames - done : kChunk;
    for (int c = 0; c < channels; ++c) wordsOf<Bits>(in[c] + first + done, n, words[c]);
    for (uint32_t f = 0; f < n; ++f) {
      for (int c = 0; c < channels; ++c) {
        const auto w = static_cast<uint32_t>(words[c][f]);
        for (int b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(w >> (8 * b));
      }
    }
    done += n;
  }
}

template <int Bits>
void unpackAs(const uint8_t* in, uint32_t frames, int channels, float* const* out, uint32_t first) {
  constexpr int bytes = Bits / 8;
  constexpr int unused = 32 - Bits;
  uint32_t done = 0;
#if defined(__SSE2__)
  if constexpr (Bits == 16) {
    if (channels == 2) {
      float* left = out[0] + first;
      float* right = out[1] + first;
      const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
      for (; done + 4 <= frames; done += 4, in += 16) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        // Each 16-bit word into the top of 32 bits, shifted down with its sign.
        const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), words), 16));
        const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), words), 16));
        _mm_storeu_ps(left + done, _mm_mul_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)), scale));
        _mm_storeu_ps(right + done, _mm_mul_ps(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)), scale));
      }
    }
  }
#endif
  int32_t words[kMaxChannels][kChunk];
  while (done < frames) {
    const uint32_t n = frames - done < kChunk ? frames - done : kChunk;
    for (uint32_t f = 0; f < n; ++f) {
      for (int c = 0; c < channels; ++c) {
        uint32_t w = 0;
        for (int b = 0; b < bytes; ++b) w |= static_cast<uint32_t>(*in++) << (8 * b);
        // Sign-extended from the word's width.
        words[c][f] = static_cast<int32_t>(w << unused) >> unused;
      }
    }
    for (int c = 0; c < channels; ++c) {
      float* to = out[c] + first + done;
      const int32_t* from = words[c];
      for (uint32_t f = 0; f < n; ++f) to[f] = floatOf<Bits>(from[f]);
    }
    done += n;
  }
}

}  // namespace

bool supportedBits(int bits) { return bits == 16 || bits == 24 || bits == 32; }

int32_t toWord(float x, int bits) {
  return bits == 16 ? wordOf<16>(x) : bits == 24 ? wordOf<24>(x) : wordOf<32>(x);
}

float toFloat(int32_t word, int bits) {
  return bits == 16 ? floatOf<16>(word) : bits == 24 ? floatOf<24>(word) : floatOf<32>(word);
}

void pack(const float* const* in, uint32_t first, uint32_t frames, int channels, int bits, uint8_t* out) {
#if defined(__SSE2__)
  const Rounding nearest;
#endif
  if (bits == 16) return packAs<16>(in, first, frames, channels, out);
  if (bits == 24) return packAs<24>(in, first, frames, channels, out);
  packAs<32>(in, first, frames, channels, out);
}

void unpack(const uint8_t* in, uint32_t frames, int channels, int bits, float* const* out, uint32_t first) {
#if defined(__SSE2__)
  const Rounding nearest;  // a 32-bit word beyond 24 significant bits is rounded
#endif
  if (bits == 16) return unpackAs<16>(in, frames, channels, out, first);
  if (bits == 24) return unpackAs<24>(in, frames, channels, out, first);
  unpackAs<32>(in, frames, channels, out, first);
}

}  // namespace bridge::pcm
