#include "attenuate.h"

#include <cstring>

#include "samples/sample_word.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace attenuate {
namespace {

// floor(p / 2^k + 1/2) with ties going to the even neighbour, for any sign of
// p (the shift is arithmetic).
constexpr int64_t roundShiftHalfEven(int64_t p, int k) {
  const int64_t half = int64_t{1} << (k - 1);
  return (p + (half - 1) + ((p >> k) & 1)) >> k;
}

// For words of up to three bytes |m| < 2^26, where no product m * f falls on
// a tie and round(m * f) equals (|m| + 5) / 10 with m's sign: a tenth whose
// remainder is exactly 5 goes away from zero. 32-bit arithmetic suffices.
inline int32_t roundTenth(int32_t m) {
  const uint32_t a = m < 0 ? 0u - static_cast<uint32_t>(m) : static_cast<uint32_t>(m);
  const uint32_t q = (a + 5u) / 10u;
  return m < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
}

// One word of up to three bytes; the same result as attenuateWord.
inline uint32_t attenuateNarrow(uint32_t v, uint32_t mask, uint32_t signShift) {
  if ((v >> signShift) & 1u) return mask - static_cast<uint32_t>(roundTenth(static_cast<int32_t>(mask - v)));
  return static_cast<uint32_t>(roundTenth(static_cast<int32_t>(v)));
}

#if defined(__SSE2__)
// Eight 16-bit words at once, for widths 9 to 16. All lanes are unsigned
// 16-bit and every step is exact modulo 2^16, which is all that is stored:
//   a = |m| (m = v, or mask - v when the sign bit is set; the latter is
//       negative when bits above the width are set, i.e. v > mask),
//   q = (a + 5) / 10 = ((a + 1) / 2 + 2) / 5, the halving done by pavgw so
//       that a = 65535 does not overflow, the fifth by a high multiply,
//   r = q, mask - q, or mask + q for a negative m.
inline __m128i attenuate8x16(__m128i v, __m128i mask, __m128i toSignBit) {
  const __m128i sign = _mm_srai_epi16(_mm_sll_epi16(v, toSignBit), 15);
  const __m128i over = _mm_subs_epu16(v, mask);  // v - mask where v > mask
  const __m128i under = _mm_subs_epu16(mask, v);  // mask - v where v < mask
  const __m128i a = _mm_or_si128(_mm_andnot_si128(sign, v), _mm_and_si128(sign, _mm_or_si128(over, under)));
  const __m128i h = _mm_add_epi16(_mm_avg_epu16(a, _mm_setzero_si128()), _mm_set1_epi16(2));
  const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(h, _mm_set1_epi16(static_cast<short>(0xCCCD))), 2);
  const __m128i negative = _mm_cmpeq_epi16(_mm_cmpeq_epi16(over, _mm_setzero_si128()), _mm_setzero_si128());
  // mask - q, or mask + q when m < 0: add (q XOR n) - n with n = ~negative.
  const __m128i n = _mm_andnot_si128(negative, _mm_set1_epi16(-1));
  const __m128i signedQ = _mm_sub_epi16(_mm_xor_si128(q, n), n);
  const __m128i folded = _mm_add_epi16(mask, signedQ);
  return _mm_or_si128(_mm_andnot_si128(sign, q), _mm_and_si128(sign, folded));
}
#endif

void attenuate16(uint8_t* p, int32_t words, int32_t bits) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i vmask = _mm_set1_epi16(static_cast<short>(mask));
  const __m128i toSignBit = _mm_cvtsi32_si128(16 - bits);
  for (; i + 8 <= words; i += 8) {
    uint8_t* at = p + 2 * i;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), attenuate8x16(v, vmask, toSignBit));
  }
#endif
  for (; i < words; ++i) {
    uint8_t* at = p + 2 * i;
    const uint32_t r = attenuateNarrow(uint32_t{at[0]} | uint32_t{at[1]} << 8, mask, signShift);
    at[0] = static_cast<uint8_t>(r);
    at[1] = static_cast<uint8_t>(r >> 8);
  }
}

void attenuate8(uint8_t* p, int32_t words, int32_t bits) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = 0;
#if defined(__SSE2__)
  // Widen sixteen bytes to two vectors of 16-bit lanes; the 16-bit kernel's
  // arithmetic is exact for one-byte words too, and the low byte of each
  // result is what is stored.
  const __m128i vmask = _mm_set1_epi16(static_cast<short>(mask));
  const __m128i toSignBit = _mm_cvtsi32_si128(16 - bits);
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= words; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i lo = attenuate8x16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), vmask, toSignBit);
    const __m128i hi = attenuate8x16(_mm_unpackhi_epi8(v, _mm_setzero_si128()), vmask, toSignBit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i),
                     _mm_packus_epi16(_mm_and_si128(lo, low), _mm_and_si128(hi, low)));
  }
#endif
  for (; i < words; ++i) p[i] = static_cast<uint8_t>(attenuateNarrow(p[i], mask, signShift));
}

void attenuate24(uint8_t* p, int32_t words, int32_t bits) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  for (int32_t i = 0; i < words; ++i, p += 3) {
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    const uint32_t r = attenuateNarrow(v, mask, signShift);
    p[0] = static_cast<uint8_t>(r);
    p[1] = static_cast<uint8_t>(r >> 8);
    p[2] = static_cast<uint8_t>(r >> 16);
  }
}

void attenuate32(uint8_t* p, int32_t words, int32_t bits) {
  for (int32_t i = 0; i < words; ++i, p += 4) {
    samples::writeWord(p, 4, attenuateWord(static_cast<uint32_t>(samples::readWord(p, 4)), bits));
  }
}

}  // namespace

int32_t attenuateWord(uint32_t v, int32_t bits) {
  const int64_t mask = (int64_t{1} << bits) - 1;
  const bool negative = ((v >> (bits - 1)) & 1u) != 0;
  const int64_t m = negative ? mask - int64_t{v} : int64_t{v};
  const int64_t q = roundShiftHalfEven(m * kFactorNumerator, kFactorShift);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(negative ? mask - q : q)));
}

void attenuateBlock(uint8_t* block, int32_t frames, int32_t bits, int32_t channels) {
  const int32_t bytes = samples::blockBytes(frames, bits, channels);
  if (bytes == 0) return;
  const int32_t width = samples::bytesPerSample(bits);
  const int32_t words = bytes / width;
  switch (width) {
    case 1: attenuate8(block, words, bits); break;
    case 2: attenuate16(block, words, bits); break;
    case 3: attenuate24(block, words, bits); break;
    default: attenuate32(block, words, bits); break;
  }
}

}  // namespace attenuate
