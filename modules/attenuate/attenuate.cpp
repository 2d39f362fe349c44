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

// Four-byte words at width 32: m = v XOR s < 2^31, where m * f can fall on a
// tie. f is (2^26 + 1) / (10 * 2^26), so m * f + 1/2 = (m + 5 + m / 2^26) / 10,
// and rounded down that is (m + 5 + (m >> 26)) / 10, a division of a 32-bit
// number. It is round(m * f) except at a tie, where the even neighbour is
// the one below when this is odd: clearing bit 0 picks it. 13421773 is odd,
// so m * 13421773 = 2^26 modulo 2^27, a tie, exactly when m = 2^26 modulo 2^27.
constexpr uint32_t kTenthMagic = 0xCCCCCCCDu;  // 2^35 / 10, rounded up: exact for every 32-bit number
constexpr int32_t kTieMask = (1 << 27) - 1;
constexpr int32_t kTie = 1 << 26;

__attribute__((target("avx2"))) inline __m256i attenuate8x32Full(__m256i v) {
  const __m256i s = _mm256_srai_epi32(v, 31);
  const __m256i m = _mm256_xor_si256(v, s);
  const __m256i n = _mm256_add_epi32(m, _mm256_add_epi32(_mm256_srli_epi32(m, 26), _mm256_set1_epi32(5)));
  // Even and odd lanes each through a 32 x 32 -> 64-bit product; the
  // quotients are the high halves shifted right by 3.
  const __m256i magic = _mm256_set1_epi32(static_cast<int>(kTenthMagic));
  const __m256i even = _mm256_mul_epu32(n, magic);
  const __m256i odd = _mm256_mul_epu32(_mm256_shuffle_epi32(n, 0xB1), magic);
  const __m256i q = _mm256_srli_epi32(_mm256_blend_epi32(_mm256_shuffle_epi32(even, 0xB1), odd, 0xAA), 3);
  const __m256i tie = _mm256_cmpeq_epi32(_mm256_and_si256(m, _mm256_set1_epi32(kTieMask)), _mm256_set1_epi32(kTie));
  return _mm256_xor_si256(_mm256_andnot_si256(_mm256_and_si256(tie, _mm256_set1_epi32(1)), q), s);
}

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

// The AVX-512 kernels (with VBMI's byte permutes and IFMA's 52-bit
// multiplies), 64 bytes at a time, for blocks of 64 bytes and more. Their
// ends are done by vectors that overlap the rest instead of masked stores,
// which cost more here than a whole block of 8-bit words.
#define KLANG_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512ifma")))
// GCC 12's AVX-512 headers start many results from a deliberately undefined
// vector, which it then warns about where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

KLANG_AVX512 inline __m512i attenuate32x16Full(__m512i v) {
  const __m512i s = _mm512_srai_epi16(v, 15);
  const __m512i n = _mm512_add_epi16(_mm512_xor_si512(v, s), _mm512_set1_epi16(5));
  const __m512i q = _mm512_srli_epi16(_mm512_mulhi_epu16(n, _mm512_set1_epi16(static_cast<short>(0xCCCD))), 3);
  return _mm512_xor_si512(q, s);
}

// A whole block of at least 64 bytes through one of the 64-byte kernels.
// The vectors in between lie on cache-line boundaries (one across a
// boundary costs two accesses), when the words allow it. The first and the
// last vector, which may not, are read before anything is written and
// stored after everything else: the bytes they share with the others get
// the same results, from the same original words.
template <int32_t Bytes, __m512i (*Kernel)(__m512i)>
KLANG_AVX512 void attenuateOverlapped(uint8_t* p, int32_t words) {
  const int32_t bytes = Bytes * words;
  const __m512i first = Kernel(_mm512_loadu_si512(p));
  const __m512i last = Kernel(_mm512_loadu_si512(p + bytes - 64));
  int32_t at = static_cast<int32_t>(-reinterpret_cast<uintptr_t>(p) & 63);
  if (at % Bytes != 0) at = 0;
  for (; at + 64 <= bytes; at += 64) _mm512_storeu_si512(p + at, Kernel(_mm512_loadu_si512(p + at)));
  _mm512_storeu_si512(p, first);
  _mm512_storeu_si512(p + bytes - 64, last);
}

// One-byte words: (m + 5) / 10 for the 128 magnitudes, looked up 64 bytes at
// a time in a table held in two registers.
struct TenthsTable {
  alignas(64) uint8_t bytes[128];
  constexpr TenthsTable() : bytes() {
    for (int m = 0; m < 128; ++m) bytes[m] = static_cast<uint8_t>((m + 5) / 10);
  }
};
constexpr TenthsTable kTenths;

KLANG_AVX512 inline __m512i attenuate64x8Full(__m512i v) {
  const __m512i s = _mm512_movm_epi8(_mm512_movepi8_mask(v));
  const __m512i q = _mm512_permutex2var_epi8(_mm512_load_si512(kTenths.bytes), _mm512_xor_si512(v, s),
                                             _mm512_load_si512(kTenths.bytes + 64));
  return _mm512_xor_si512(q, s);
}

// Three-byte words, sixteen (48 bytes) at a time: two byte permutes put
// eight words each into the top three bytes of 64-bit lanes, where shifts
// sign-extend them. With x the word's value, the result is
// (x + 5) / 10 rounded down, less 1 for a negative x; with 10 * 2^24 added
// to keep the dividend positive, it is the same modulo 2^24. IFMA's high
// product by 2^52 / 10 (rounded up) divides and adds the -1 in one step.
// A group is read as 64 bytes: its words are bytes 0-47 of them, or bytes
// 16-63 for the groups read back from the end of the block.
struct Lanes24Tables {
  alignas(64) int8_t low[2][64];   // words 0-7 to the top of lanes 0-7; from bytes 0 or 16 on
  alignas(64) int8_t high[2][64];  // words 8-15
  alignas(64) int8_t gather[64];   // the low three bytes of each lane back together
  constexpr Lanes24Tables() : low(), high(), gather() {
    for (int from = 0; from < 2; ++from) {
      for (int lane = 0; lane < 8; ++lane) {
        for (int b = 5; b < 8; ++b) {
          low[from][8 * lane + b] = static_cast<int8_t>(16 * from + 3 * lane + b - 5);
          high[from][8 * lane + b] = static_cast<int8_t>(16 * from + 24 + 3 * lane + b - 5);
        }
      }
    }
    for (int word = 0; word < 16; ++word) {
      for (int b = 0; b < 3; ++b) gather[3 * word + b] = static_cast<int8_t>((word < 8 ? 0 : 64) + 8 * (word % 8) + b);
    }
  }
};
constexpr Lanes24Tables kLanes24;
constexpr int64_t kDividendOffset = 5 + 10 * (int64_t{1} << 24);
constexpr int64_t kTenthMagic52 = 450359962737050;  // 2^52 / 10, rounded up

KLANG_AVX512 inline __m512i attenuate8x24InLanes(__m512i lanes) {
  const __m512i x = _mm512_srai_epi64(lanes, 40);
  const __m512i negative = _mm512_srai_epi64(lanes, 63);
  return _mm512_madd52hi_epu64(negative, _mm512_add_epi64(x, _mm512_set1_epi64(kDividendOffset)),
                               _mm512_set1_epi64(kTenthMagic52));
}

// Sixteen words' results in bytes 0-47, from 64 bytes read with the words
// at `from` (0 or 1: bytes 0-47 or 16-63).
KLANG_AVX512 inline __m512i attenuate16x24Full(__m512i in, int from) {
  const __m512i low = _mm512_load_si512(kLanes24.low[from]), high = _mm512_load_si512(kLanes24.high[from]);
  return _mm512_permutex2var_epi8(attenuate8x24InLanes(_mm512_permutexvar_epi8(low, in)),
                                  _mm512_load_si512(kLanes24.gather),
                                  attenuate8x24InLanes(_mm512_permutexvar_epi8(high, in)));
}

KLANG_AVX512 inline void store48(uint8_t* at, __m512i out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_castsi512_si256(out));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32), _mm512_extracti32x4_epi32(out, 2));
}

// A whole block of at least 38 words. The groups from the start are read
// and written as 64 bytes: the 16 bytes past a group are the next group's,
// loaded before and stored after, or lie in the one or two groups of the
// block's end, which are read before anything is written and stored last.
KLANG_AVX512 void attenuate24Avx512(uint8_t* p, int32_t words) {
  const int32_t bytes = 3 * words;
  const int32_t groups = (bytes - 64) / 48 + 1;  // 48 * (groups - 1) + 64 <= bytes
  const bool twoAtTheEnd = 16 * groups < words - 16;
  const __m512i last = attenuate16x24Full(_mm512_loadu_si512(p + bytes - 64), 1);
  const __m512i beforeLast = twoAtTheEnd ? attenuate16x24Full(_mm512_loadu_si512(p + bytes - 112), 1) : last;
  __m512i in = _mm512_loadu_si512(p);
  for (int32_t g = 0; g < groups; ++g) {
    const __m512i out = attenuate16x24Full(in, 0);
    if (g + 1 < groups) in = _mm512_loadu_si512(p + 48 * (g + 1));
    _mm512_storeu_si512(p + 48 * g, out);
  }
  if (twoAtTheEnd) store48(p + bytes - 96, beforeLast);
  store48(p + bytes - 48, last);
}

// Four-byte words as attenuate8x32Full, sixteen at a time, the divisions by
// IFMA in 64-bit lanes.
KLANG_AVX512 inline __m512i attenuate16x32Full(__m512i v) {
  const __m512i s = _mm512_srai_epi32(v, 31);
  const __m512i m = _mm512_xor_si512(v, s);
  const __m512i n = _mm512_add_epi32(m, _mm512_add_epi32(_mm512_srli_epi32(m, 26), _mm512_set1_epi32(5)));
  const __m512i magic = _mm512_set1_epi64(kTenthMagic52);
  const __m512i even =
      _mm512_madd52hi_epu64(_mm512_setzero_si512(), _mm512_and_si512(n, _mm512_set1_epi64(0xFFFFFFFF)), magic);
  const __m512i odd = _mm512_madd52hi_epu64(_mm512_setzero_si512(), _mm512_srli_epi64(n, 32), magic);
  __m512i q = _mm512_permutex2var_epi32(
      even, _mm512_setr_epi32(0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30), odd);
  const __mmask16 ties =
      _mm512_cmpeq_epi32_mask(_mm512_and_si512(m, _mm512_set1_epi32(kTieMask)), _mm512_set1_epi32(kTie));
  q = _mm512_mask_and_epi32(q, ties, q, _mm512_set1_epi32(~1));
  return _mm512_xor_si512(q, s);
}

#pragma GCC diagnostic pop

void attenuate16(uint8_t* p, int32_t words, int32_t bits, Kernels kernels) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = 0;
  if (bits == 16 && kernels == Kernels::avx2) i = attenuateVectors<2, attenuate16x16Full>(p, words);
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

void attenuate8(uint8_t* p, int32_t words, int32_t bits, Kernels kernels) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = 0;
  if (bits == 8 && kernels == Kernels::avx2) i = attenuateVectors<1, attenuate32x8Full>(p, words);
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

void attenuate24(uint8_t* p, int32_t words, int32_t bits, Kernels kernels) {
  const uint32_t mask = static_cast<uint32_t>(samples::wordMask(bits));
  const uint32_t signShift = static_cast<uint32_t>(bits - 1);
  int32_t i = bits == 24 && kernels == Kernels::avx2 ? attenuate24Avx2(p, words) : 0;
  for (p += 3 * i; i < words; ++i, p += 3) {
    const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    const uint32_t r = attenuateNarrow(v, mask, signShift);
    p[0] = static_cast<uint8_t>(r);
    p[1] = static_cast<uint8_t>(r >> 8);
    p[2] = static_cast<uint8_t>(r >> 16);
  }
}

void attenuate32(uint8_t* p, int32_t words, int32_t bits, Kernels kernels) {
  int32_t i = bits == 32 && kernels == Kernels::avx2 ? attenuateVectors<4, attenuate8x32Full>(p, words) : 0;
  for (p += 4 * i; i < words; ++i, p += 4) {
    samples::writeWord(p, 4, attenuateWord(static_cast<uint32_t>(samples::readWord(p, 4)), bits));
  }
}

bool supported(Kernels kernels) {
  __builtin_cpu_init();
  switch (kernels) {
    case Kernels::sse2: return true;
    case Kernels::avx2: return __builtin_cpu_supports("avx2") != 0;
    case Kernels::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512ifma");
  }
  return false;
}

// The processor's features are asked for once, as the library loads.
const Kernels Selected = supported(Kernels::avx512) ? Kernels::avx512
                         : supported(Kernels::avx2) ? Kernels::avx2
                                                    : Kernels::sse2;

}  // namespace

const char* kernelsName(Kernels kernels) {
  switch (kernels) {
    case Kernels::sse2: return "SSE2";
    case Kernels::avx2: return "AVX2";
    case Kernels::avx512: return "AVX-512";
  }
  return "?";
}

bool kernelsSupported(Kernels kernels) { return supported(kernels); }

Kernels selectedKernels() { return Selected; }

int32_t attenuateWord(uint32_t v, int32_t bits) {
  const int64_t mask = (int64_t{1} << bits) - 1;
  // All ones for a set sign bit: selects without a branch, as the signs of
  // audio samples are unpredictable.
  const int64_t negative = -static_cast<int64_t>((v >> (bits - 1)) & 1u);
  const int64_t m = (int64_t{v} & ~negative) | ((mask - int64_t{v}) & negative);
  const int64_t q = roundShiftHalfEven(m * kFactorNumerator, kFactorShift);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>((q & ~negative) | ((mask - q) & negative))));
}

void attenuateBlockWith(Kernels kernels, uint8_t* block, int32_t frames, int32_t bits, int32_t channels) {
  const int32_t bytes = samples::blockBytes(frames, bits, channels);
  if (bytes == 0) return;
  // The product fits: the block's byte count does.
  const auto words = static_cast<int32_t>(int64_t{frames} * channels);
  if (kernels == Kernels::avx512) {
    switch (bits) {
      case 8:
        if (bytes >= 64) return attenuateOverlapped<1, attenuate64x8Full>(block, words);
        break;
      case 16:
        if (bytes >= 64) return attenuateOverlapped<2, attenuate32x16Full>(block, words);
        break;
      case 24:
        if (words >= 38) return attenuate24Avx512(block, words);
        break;
      case 32:
        if (bytes >= 64) return attenuateOverlapped<4, attenuate16x32Full>(block, words);
        break;
    }
    kernels = Kernels::avx2;  // what is too short for 64-byte vectors
  }
  switch (samples::bytesPerSample(bits)) {
    case 1: attenuate8(block, words, bits, kernels); break;
    case 2: attenuate16(block, words, bits, kernels); break;
    case 3: attenuate24(block, words, bits, kernels); break;
    default: attenuate32(block, words, bits, kernels); break;
  }
}

void attenuateBlock(uint8_t* block, int32_t frames, int32_t bits, int32_t channels) {
  attenuateBlockWith(Selected, block, frames, bits, channels);
}

}  // namespace attenuate
