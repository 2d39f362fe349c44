#include "attenuate.h"

#include <immintrin.h>

#include <cstring>

#include "samples/sample_word.h"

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
  const bool negative = (v >> signShift) & 1u;
  const uint32_t q = static_cast<uint32_t>(roundTenth(static_cast<int32_t>(negative ? mask - v : v)));
  return negative ? mask - q : q;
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
  const __m128i over = _mm_subs_epu16(v, mask);   // v - mask where v > mask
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

// Full-width words (8, 16 and 24 bits) have no bits above the width, so the
// fold is a plain complement: with s all ones for a set sign bit and zero
// otherwise, m = v XOR s, and the stored result mask - q (or q) is q XOR s.
// All that is left is q = (m + 5) / 10, done by a high multiply.
#if defined(__SSE2__)
inline __m128i attenuate8x16Full(__m128i v) {
  const __m128i s = _mm_srai_epi16(v, 15);
  const __m128i n = _mm_add_epi16(_mm_xor_si128(v, s), _mm_set1_epi16(5));  // <= 32772
  const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(n, _mm_set1_epi16(static_cast<short>(0xCCCD))), 3);
  return _mm_xor_si128(q, s);
}

// Sixteen bytes as eight 16-bit lanes: the even bytes are divided in the
// low half, the odd ones in place in the high half (n * 256 * 6554 / 2^16
// is n * 25.6, whose high byte is n / 10 for n <= 132).
inline __m128i attenuate16x8Full(__m128i v) {
  const __m128i s = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
  const __m128i n = _mm_add_epi8(_mm_xor_si128(v, s), _mm_set1_epi8(5));  // <= 132 per byte
  const __m128i k = _mm_set1_epi16(6554);
  const __m128i even = _mm_mulhi_epu16(_mm_and_si128(n, _mm_set1_epi16(0x00FF)), k);
  const __m128i odd = _mm_and_si128(_mm_mulhi_epu16(_mm_and_si128(n, _mm_set1_epi16(static_cast<short>(0xFF00))), k),
                                    _mm_set1_epi16(static_cast<short>(0xFF00)));
  return _mm_xor_si128(_mm_or_si128(even, odd), s);
}
#endif

__attribute__((target("avx2"))) inline __m256i attenuate16x16Full(__m256i v) {
  const __m256i s = _mm256_srai_epi16(v, 15);
  const __m256i n = _mm256_add_epi16(_mm256_xor_si256(v, s), _mm256_set1_epi16(5));
  const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(n, _mm256_set1_epi16(static_cast<short>(0xCCCD))), 3);
  return _mm256_xor_si256(q, s);
}

__attribute__((target("avx2"))) inline __m256i attenuate32x8Full(__m256i v) {
  const __m256i s = _mm256_cmpgt_epi8(_mm256_setzero_si256(), v);
  const __m256i n = _mm256_add_epi8(_mm256_xor_si256(v, s), _mm256_set1_epi8(5));
  const __m256i k = _mm256_set1_epi16(6554);
  const __m256i even = _mm256_mulhi_epu16(_mm256_and_si256(n, _mm256_set1_epi16(0x00FF)), k);
  const __m256i odd =
      _mm256_and_si256(_mm256_mulhi_epu16(_mm256_and_si256(n, _mm256_set1_epi16(static_cast<short>(0xFF00))), k),
                       _mm256_set1_epi16(static_cast<short>(0xFF00)));
  return _mm256_xor_si256(_mm256_or_si256(even, odd), s);
}

// Eight 24-bit words: each 128-bit half spreads four words into the top
// three bytes of 32-bit lanes (an arithmetic shift then sign-extends them),
// divides by 10 with 32 x 32 -> 64-bit multiplies, and gathers the low three
// bytes of each result back together.
__attribute__((target("avx2"))) inline __m256i attenuate8x24Full(__m256i words) {
  const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m256i v = _mm256_srai_epi32(_mm256_shuffle_epi8(words, spread), 8);
  const __m256i s = _mm256_srai_epi32(v, 31);
  const __m256i n = _mm256_add_epi32(_mm256_xor_si256(v, s), _mm256_set1_epi32(5));  // < 2^23 + 5
  const __m256i magic = _mm256_set1_epi32(static_cast<int>(0xCCCCCCCDu));            // 2^35 / 10, rounded up
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, magic), 35);
  const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), magic), 3);
  const __m256i q = _mm256_blend_epi32(even, odd, 0xAA);
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  return _mm256_shuffle_epi8(_mm256_xor_si256(q, s), gather);
}

// Eight 32-bit words: m = v XOR s < 2^31, and m * f is formed exactly as a
// 64-bit product (m * 13421773 < 2^55) and rounded to nearest, ties to even,
// as four-byte words can fall on a tie.
__attribute__((target("avx2"))) inline __m256i roundTiesEven27(__m256i product) {
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi64(product, 27), _mm256_set1_epi64x(1));
  const __m256i biased = _mm256_add_epi64(product, _mm256_add_epi64(odd, _mm256_set1_epi64x((1 << 26) - 1)));
  return _mm256_srli_epi64(biased, 27);
}

__attribute__((target("avx2"))) inline __m256i attenuate8x32Full(__m256i v) {
  const __m256i s = _mm256_srai_epi32(v, 31);
  const __m256i m = _mm256_xor_si256(v, s);
  const __m256i factor = _mm256_set1_epi32(static_cast<int>(kFactorNumerator));
  const __m256i even = roundTiesEven27(_mm256_mul_epu32(m, factor));
  const __m256i odd = roundTiesEven27(_mm256_mul_epu32(_mm256_srli_epi64(m, 32), factor));
  const __m256i q = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  return _mm256_xor_si256(q, s);
}

const bool HaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Whole 32-byte vectors of words of `Bytes` bytes through one of the
// kernels above; returns how many words it did.
template <int32_t Bytes, __m256i (*Kernel)(__m256i)>
__attribute__((target("avx2"))) int32_t attenuateVectors(uint8_t* p, int32_t words) {
  constexpr int32_t perVector = 32 / Bytes;
  int32_t i = 0;
  for (; i + perVector <= words; i += perVector) {
    auto* at = reinterpret_cast<__m256i*>(p + Bytes * i);
    _mm256_storeu_si256(at, Kernel(_mm256_loadu_si256(at)));
  }
  return i;
}

__attribute__((target("avx2"))) inline __m256i load8x24(const uint8_t* at) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), 1);
}

// Eight words at a time, reading 28 bytes for every 24 it changes, so it
// stops four bytes short of the block's end; the caller finishes the rest.
// Each group is stored as two 16-byte writes at offsets 0 and 12: the first
// spills four bytes that the second overwrites, and the second ends with the
// four bytes after the group, put back as they were read. The next group is
// loaded before the current one is stored, so no load waits on a store that
// only partly covers it.
__attribute__((target("avx2"))) int32_t attenuate24Avx2(uint8_t* p, int32_t words) {
  const int32_t groups = words >= 10 ? (words - 10) / 8 + 1 : 0;  // 3 * 8 * g + 4 <= 3 * words
  if (groups == 0) return 0;
  __m256i in = load8x24(p);
  for (int32_t g = 0; g < groups; ++g) {
    uint8_t* at = p + 24 * g;
    const __m256i out = _mm256_blend_epi32(attenuate8x24Full(in), in, 0x80);
    if (g + 1 < groups) in = load8x24(at + 24);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(out));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 12), _mm256_extracti128_si256(out, 1));
  }
  return 8 * groups;
}

void attenuate16(uint8_t* p, int32_t words, int32_t bits) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = 0;
  if (bits == 16 && HaveAvx2) i = attenuateVectors<2, attenuate16x16Full>(p, words);
#if defined(__SSE2__)
  if (bits == 16) {
    for (; i + 8 <= words; i += 8) {
      auto* at = reinterpret_cast<__m128i*>(p + 2 * i);
      _mm_storeu_si128(at, attenuate8x16Full(_mm_loadu_si128(at)));
    }
  } else {
    const __m128i vmask = _mm_set1_epi16(static_cast<short>(mask));
    const __m128i toSignBit = _mm_cvtsi32_si128(16 - bits);
    for (; i + 8 <= words; i += 8) {
      auto* at = reinterpret_cast<__m128i*>(p + 2 * i);
      _mm_storeu_si128(at, attenuate8x16(_mm_loadu_si128(at), vmask, toSignBit));
    }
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
  if (bits == 8 && HaveAvx2) i = attenuateVectors<1, attenuate32x8Full>(p, words);
#if defined(__SSE2__)
  if (bits == 8) {
    for (; i + 16 <= words; i += 16) {
      auto* at = reinterpret_cast<__m128i*>(p + i);
      _mm_storeu_si128(at, attenuate16x8Full(_mm_loadu_si128(at)));
    }
  } else {
    // Narrower widths: widen to 16-bit lanes, where the general kernel is
    // exact for one-byte words too, and keep the low byte of each result.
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
  }
#endif
  for (; i < words; ++i) p[i] = static_cast<uint8_t>(attenuateNarrow(p[i], mask, signShift));
}

void attenuate24(uint8_t* p, int32_t words, int32_t bits) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = bits == 24 && HaveAvx2 ? attenuate24Avx2(p, words) : 0;
  for (p += 3 * i; i < words; ++i, p += 3) {
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    const uint32_t r = attenuateNarrow(v, mask, signShift);
    p[0] = static_cast<uint8_t>(r);
    p[1] = static_cast<uint8_t>(r >> 8);
    p[2] = static_cast<uint8_t>(r >> 16);
  }
}

void attenuate32(uint8_t* p, int32_t words, int32_t bits) {
  int32_t i = bits == 32 && HaveAvx2 ? attenuateVectors<4, attenuate8x32Full>(p, words) : 0;
  for (p += 4 * i; i < words; ++i, p += 4) {
    samples::writeWord(p, 4, attenuateWord(static_cast<uint32_t>(samples::readWord(p, 4)), bits));
  }
}

}  // namespace

int32_t attenuateWord(uint32_t v, int32_t bits) {
  const int64_t mask = (int64_t{1} << bits) - 1;
  // All ones for a set sign bit: selects without a branch, as the signs of
  // audio samples are unpredictable.
  const int64_t negative = -static_cast<int64_t>((v >> (bits - 1)) & 1u);
  const int64_t m = (int64_t{v} & ~negative) | ((mask - int64_t{v}) & negative);
  const int64_t q = roundShiftHalfEven(m * kFactorNumerator, kFactorShift);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>((q & ~negative) | ((mask - q) & negative))));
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
