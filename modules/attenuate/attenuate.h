// Module 0's signal rule: every sample word of a block times 0.1, in place.
#pragma once

#include <cstdint>

namespace attenuate {

// The factor is the single-precision number nearest to 0.1, 0x3DCCCCCD,
// which is exactly 13421773 / 2^27 (slightly above 0.1).
constexpr int64_t kFactorNumerator = 13421773;
constexpr int kFactorShift = 27;

// The attenuated result for one word's raw value v at the given width
// (1 to 32 bits): round(m * f) for a clear sign bit, wordMask - round(m * f)
// for a set one, where m is the word's magnitude. Exact for every width: the
// product is formed in 64 bits and rounded to nearest, ties to even.
int32_t attenuateWord(uint32_t v, int32_t bits);

// Attenuates frames x channels words of `bits` in place. Widths outside
// 1 to 32 and blocks with no word leave every byte as it is; no byte past the
// first bytesPerSample x frames x channels is ever read or written.
void attenuateBlock(uint8_t* block, int32_t frames, int32_t bits, int32_t channels);

// The instruction sets the block kernels are written for. attenuateBlock
// uses the best one this processor has, chosen once as the library loads;
// all of them give the same bytes.
enum class Kernels { sse2, avx2, avx512 };
inline constexpr Kernels kAllKernels[] = {Kernels::sse2, Kernels::avx2, Kernels::avx512};
const char* kernelsName(Kernels kernels);
bool kernelsSupported(Kernels kernels);
Kernels selectedKernels();

// attenuateBlock with the given kernels, which this processor must support:
// for the tests and benchmarks of every set on one machine.
void attenuateBlockWith(Kernels kernels, uint8_t* block, int32_t frames, int32_t bits, int32_t channels);

}  // namespace attenuate
